// The quality coder's band kernels of every kernel set against the plain
// twins: a band's exact noise at a step and its sum of rough roots give the
// same bits, for every band length (the four-line steps and their tails),
// steps from all-zero magnitudes to clipped ones, and silent lines.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "layer3/granule_analysis.h"
#include "layer3/kernel_set_param.h"
#include "layer3/layer3_kernels.h"
#include "layer3/quality/steps.h"

namespace velqa::layer3 {

namespace {

class QualityNoiseKernelTwins : public testing::TestWithParam<const Layer3Kernels*> {};

TEST_P(QualityNoiseKernelTwins, BandNoiseAndRootSumMatchThePlainTwinsBitForBit) {
  const Layer3Kernels& k = *GetParam();
  const StepTables& t = step_tables();
  std::mt19937 rng(2121);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int32_t trial = 0; trial < 400; ++trial) {
    const int32_t n = trial < 80 ? trial % 41 : 1 + static_cast<int32_t>(rng() % 576);
    const float scale = std::pow(10.0f, static_cast<float>(trial % 9) - 2.0f);
    std::vector<float> x(static_cast<size_t>(n) + 1), x34(x.size());
    for (float& v : x) v = rng() % 5 == 0 ? 0.0f : unit(rng) * scale * 1000.0f;
    pow34(x.data(), x34.data(), static_cast<int32_t>(x.size()));
    // Odd starts as bands have them (+1), steps across the table.
    const int32_t s = FIRST_TABLE_STEP + static_cast<int32_t>(rng() % (STEP_TABLE - 1));
    const float inv = step_inv34(t, s), amp = step_amplitude(t, s);
    const float fast =
        k.band_noise(x.data() + 1, x34.data() + 1, n - 1 < 0 ? 0 : n - 1, inv, amp, t.pow43);
    const float plain =
        band_noise_scalar(x.data() + 1, x34.data() + 1, n - 1 < 0 ? 0 : n - 1, inv, amp, t.pow43);
    ASSERT_EQ(std::bit_cast<uint32_t>(fast), std::bit_cast<uint32_t>(plain))
        << "trial " << trial << ", " << n << " lines at step " << s;
    ASSERT_EQ(std::bit_cast<uint32_t>(k.root_sum(x.data(), n)),
              std::bit_cast<uint32_t>(root_sum_scalar(x.data(), n)))
        << "trial " << trial << ", " << n << " lines";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernelSet, QualityNoiseKernelTwins,
                         testing::ValuesIn(available_kernel_sets()), kernel_set_name);

}  // namespace
}  // namespace velqa::layer3
