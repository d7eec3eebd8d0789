// The four-subband MDCT of every kernel set against the scalar twin: the same bits.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "layer3/hybrid_filterbank.h"
#include "layer3/kernel_set_param.h"
#include "layer3/layer3_kernels.h"

namespace velqa::layer3 {

// Kernel sets by name in test messages (the parameters are pointers to them).
namespace {

// The parameter is a pointer to a whole kernel set; the test takes only its mdct_long_4 entry and
// runs it beside mdct_long_4_scalar on identical input.
class HybridKernelTwins : public testing::TestWithParam<const Layer3Kernels*> {};

TEST_P(HybridKernelTwins, FourSubbandMdctMatchesTheScalarTwinBitForBit) {
  const MdctLong4Fn kernel = GetParam()->mdct_long_4;
  // A fixed seed gives every kernel set the same 300 inputs, so a failing trial number can be
  // reproduced.
  const uint32_t seed = 4242;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int32_t trial = 0; trial < 300; ++trial) {
    // Subband samples of every size, with zeros and signed zeros.
    const float scale = trial % 3 == 0 ? 1e-3f : (trial % 3 == 1 ? 3e4f : 1e9f);
    std::array<float, 72> prev{};
    std::array<float, 72> fresh{};
    for (size_t i = 0; i < 72; ++i) {
      // About one element in seven becomes zero, negative here and positive in fresh, so both
      // signs enter the folding sums.
      prev[i] = rng() % 7 == 0 ? -0.0f : unit(rng) * scale;
      fresh[i] = rng() % 7 == 0 ? 0.0f : unit(rng) * scale;
    }
    std::array<float, 72> fast{};
    std::array<float, 72> plain{};
    kernel(prev.data(), fresh.data(), fast.data());
    mdct_long_4_scalar(prev.data(), fresh.data(), plain.data());
    // Comparing bytes is stricter than float equality, which would accept -0.0f for 0.0f.
    ASSERT_EQ(std::memcmp(fast.data(), plain.data(), sizeof fast), 0) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernelSet, HybridKernelTwins,
                         testing::ValuesIn(available_kernel_sets()), kernel_set_name);

}  // namespace
}  // namespace velqa::layer3
