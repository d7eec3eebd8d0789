// Every kernel set's filterbank kernels against the scalar ones: the same
// bits, for the fold alone and for both drivers over whole calls.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/analysis_kernels.h"
#include "analysis/filterbank.h"
#include "input/input_stage.h"

namespace velqa::analysis {
namespace {

const AnalysisKernels& scalar() { return analysis_kernels(KernelSet::kScalar); }

// 16-bit samples with signed zeros among them.
float random_sample(std::mt19937& rng) {
  std::uniform_real_distribution<float> sample(-32768.0f, 32767.0f);
  return rng() % 5 == 0 ? (rng() % 2 ? 0.0f : -0.0f) : sample(rng);
}

TEST(FilterbankTwins, WindowAndFoldMatchesTheScalarFormBitForBit) {
  const uint32_t seed = 1312;
  std::printf("seed %u\n", seed);
  for (const AnalysisKernels* k : available_kernel_sets()) {
    std::printf("kernel set %s\n", k->name);
    std::mt19937 rng(seed);
    for (int32_t trial = 0; trial < 200; ++trial) {
      std::vector<float> x(WINDOW_TAPS);
      for (float& v : x) v = random_sample(rng);
      std::array<float, FOLDED_VALUES> fast{};
      std::array<float, FOLDED_VALUES> plain{};
      k->window_and_fold(FOLDED_WINDOW, x.data(), fast.data());
      scalar().window_and_fold(FOLDED_WINDOW, x.data(), plain.data());
      ASSERT_EQ(std::memcmp(fast.data(), plain.data(), sizeof fast), 0)
          << k->name << " trial " << trial;
    }
  }
}

// Whole driver calls, both channels' views of the Layer I/II layout and both
// granules of Layer III, into buffers that start with different contents.
TEST(FilterbankTwins, DriversMatchTheScalarFormBitForBit) {
  const uint32_t seed = 4711;
  std::printf("seed %u\n", seed);
  for (const AnalysisKernels* k : available_kernel_sets()) {
    std::printf("kernel set %s\n", k->name);
    std::mt19937 rng(seed);
    for (int32_t trial = 0; trial < 20; ++trial) {
      input::ChannelBuffer in{};
      for (float& v : in) v = random_sample(rng);
      SubbandBuffer fast;
      SubbandBuffer plain;
      fast.values.fill(-1.0f);
      plain.values.fill(-2.0f);
      for (int32_t ch = 0; ch < 2; ++ch) {
        k->polyphase_layer12(in.data(), fast.layer12_channel(ch));
        scalar().polyphase_layer12(in.data(), plain.layer12_channel(ch));
      }
      ASSERT_EQ(std::memcmp(fast.values.data(), plain.values.data(), sizeof fast.values), 0)
          << k->name << " Layer I/II, trial " << trial;
      fast.values.fill(-1.0f);
      plain.values.fill(-2.0f);
      for (int32_t ch = 0; ch < 2; ++ch) {
        for (int32_t granule = 0; granule < 2; ++granule) {
          const float* start = in.data() + (granule == 0 ? 576 : 0);
          k->polyphase_layer3(start, fast.layer3_half(ch, 1 - granule));
          scalar().polyphase_layer3(start, plain.layer3_half(ch, 1 - granule));
        }
      }
      ASSERT_EQ(std::memcmp(fast.values.data(), plain.values.data(), sizeof fast.values), 0)
          << k->name << " Layer III, trial " << trial;
    }
  }
}

}  // namespace
}  // namespace velqa::analysis
