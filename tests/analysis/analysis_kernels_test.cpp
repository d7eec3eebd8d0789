// The kernel tables: every entry filled, the scalar set first and distinct
// from the SSE2 one where the build targets SSE2, and the choice by flag.
#include "analysis/analysis_kernels.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velqa::analysis {
namespace {

TEST(AnalysisKernels, EveryTableIsComplete) {
  for (const AnalysisKernels* k : available_kernel_sets()) {
    ASSERT_NE(k->name, nullptr);
    EXPECT_NE(k->window_and_fold, nullptr) << k->name;
    EXPECT_NE(k->polyphase_layer12, nullptr) << k->name;
    EXPECT_NE(k->polyphase_layer3, nullptr) << k->name;
    EXPECT_NE(k->fft_1024, nullptr) << k->name;
    EXPECT_NE(k->fft_512, nullptr) << k->name;
    EXPECT_NE(k->track_lines, nullptr) << k->name;
    EXPECT_NE(k->partition_sums, nullptr) << k->name;
    EXPECT_NE(k->spread, nullptr) << k->name;
  }
}

TEST(AnalysisKernels, FlagChoosesTheSet) {
  const auto sets = available_kernel_sets();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front(), &analysis_kernels(KernelSet::kScalar));
  EXPECT_STREQ(analysis_kernels(KernelSet::kScalar).name, "scalar");
  EXPECT_EQ(&analysis_kernels(KernelSet::kBest), sets.back());
#if defined(__SSE2__)
  // The twin tests compare two different sets only if the best one is SSE2.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_STREQ(analysis_kernels(KernelSet::kBest).name, "sse2");
  EXPECT_NE(analysis_kernels(KernelSet::kBest).fft_1024, &psy_fft_1024_scalar);
#else
  EXPECT_EQ(sets.size(), 1u);
#endif
}

}  // namespace
}  // namespace velqa::analysis
