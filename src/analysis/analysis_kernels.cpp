/*
 * Binds each kernel set's functions into a constant table and picks one by request, so callers
 * reach scalar or SSE2 code through the same pointers.
 */
#include "analysis/analysis_kernels.h"

#include <array>

namespace velqa::analysis {
namespace {

// Filled by position, so the order must match the struct; the two polyphase entries share a type,
// as do the two FFTs, and a swap would still compile.
constexpr AnalysisKernels SCALAR_KERNELS = {
    "scalar",
    window_and_fold_scalar,
    polyphase_analyze_layer12_scalar,
    polyphase_analyze_layer3_scalar,
    psy_fft_1024_scalar,
    psy_fft_512_scalar,
    psy_track_lines_scalar,
    psy_partition_sums_scalar,
    psy_spread_scalar,
};

// The build option VELQA_SCALAR_KERNELS compiles without __SSE2__, so the
// scalar table is then the only one.
#if defined(__SSE2__)
constexpr AnalysisKernels SSE2_KERNELS = {
    "sse2",
    window_and_fold_sse2,
    polyphase_analyze_layer12_sse2,
    polyphase_analyze_layer3_sse2,
    psy_fft_1024_sse2,
    psy_fft_512_sse2,
    psy_track_lines_sse2,
    psy_partition_sums_sse2,
    psy_spread_sse2,
};
// Order matters: the last entry is what any request other than kScalar gets.
constexpr std::array<const AnalysisKernels*, 2> AVAILABLE = {&SCALAR_KERNELS, &SSE2_KERNELS};
#else
constexpr std::array<const AnalysisKernels*, 1> AVAILABLE = {&SCALAR_KERNELS};
#endif

}  // namespace

const AnalysisKernels& analysis_kernels(KernelSet set) {
  return set == KernelSet::kScalar ? SCALAR_KERNELS : *AVAILABLE.back();
}

std::span<const AnalysisKernels* const> available_kernel_sets() { return AVAILABLE; }

}  // namespace velqa::analysis
