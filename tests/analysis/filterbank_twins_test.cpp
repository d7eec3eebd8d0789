// The vectorised window-and-fold step against its plain twin: the same bits.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/filterbank.h"

namespace velqa::analysis {
namespace {

TEST(FilterbankTwins, WindowAndFoldMatchesThePlainFormBitForBit) {
  const uint32_t seed = 1312;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> sample(-32768.0f, 32767.0f);
  for (int32_t trial = 0; trial < 200; ++trial) {
    std::vector<float> x(kWindowTaps);
    for (float& v : x) v = rng() % 5 == 0 ? (rng() % 2 ? 0.0f : -0.0f) : sample(rng);
    std::array<float, kFoldedValues> fast{};
    std::array<float, kFoldedValues> plain{};
    window_and_fold(FOLDED_WINDOW, x.data(), fast.data());
    window_and_fold_reference(FOLDED_WINDOW, x.data(), plain.data());
    ASSERT_EQ(std::memcmp(fast.data(), plain.data(), sizeof fast), 0) << "trial " << trial;
  }
}

}  // namespace
}  // namespace velqa::analysis
