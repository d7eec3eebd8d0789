// The headroom limiter's kernels of every kernel set against the plain
// twins: block peaks and gain ramps give the same bits, on loud and quiet
// blocks, signed zeros, infinities and NaNs among the samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "layer3/kernel_set_param.h"
#include "layer3/layer3_kernels.h"
#include "layer3/quality/limiter.h"

namespace velqa::layer3 {

namespace {

class LimiterKernelTwins : public testing::TestWithParam<const Layer3Kernels*> {};

TEST_P(LimiterKernelTwins, PeaksAndRampsMatchThePlainTwinsBitForBit) {
  const Layer3Kernels& k = *GetParam();
  constexpr int32_t B = LIMIT_BLOCK_SAMPLES;
  std::mt19937 rng(1616);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int32_t trial = 0; trial < 200; ++trial) {
    const int32_t blocks = 1 + trial % 80;
    std::vector<float> x(static_cast<size_t>(B * blocks));
    const float scale = trial % 2 ? 40000.0f : 3.0f;
    for (float& v : x) {
      const uint32_t r = rng() % 64;
      v = r == 0                     ? -0.0f
          : r == 1                   ? std::numeric_limits<float>::quiet_NaN()
          : r == 2 && trial % 5 == 0 ? -std::numeric_limits<float>::infinity()
                                     : unit(rng) * scale;
    }
    std::vector<float> fast(static_cast<size_t>(blocks)), plain(fast.size());
    k.limit_peaks(x.data(), blocks, fast.data());
    limit_peaks_scalar(x.data(), blocks, plain.data());
    ASSERT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)), 0)
        << "peaks, trial " << trial;
    // Gains at the block edges between 0.2 and 1 (no NaN among them).
    std::vector<float> edge(static_cast<size_t>(blocks) + 1);
    for (float& e : edge) e = 0.2f + 0.8f * std::fabs(unit(rng));
    std::vector<float> a = x, b = x;
    k.limit_ramps(a.data(), blocks, edge.data());
    limit_ramps_scalar(b.data(), blocks, edge.data());
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
        << "ramps, trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernelSet, LimiterKernelTwins,
                         testing::ValuesIn(available_kernel_sets()), kernel_set_name);

}  // namespace
}  // namespace velqa::layer3
