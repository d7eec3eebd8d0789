/*
 * Holds the constant tables of Layer III kernels and hands them out by kernel set. Each table
 * fills the same slots from one family of twins, and AVAILABLE lists them with the scalar one
 * first and the preferred one last, an order the selection below relies on.
 */
#include "layer3/layer3_kernels.h"

#include <array>

namespace velqa::layer3 {
namespace {

constexpr Layer3Kernels SCALAR_KERNELS = {
    .name = "scalar",
    .equalize_fast_bands = equalize_fast_bands_scalar,
    .mdct_long_4 = mdct_long_4_scalar,
    .pow34 = pow34,
    .band_noise = band_noise_scalar,
    .root_sum = root_sum_scalar,
    .limit_peaks = limit_peaks_scalar,
    .limit_ramps = limit_ramps_scalar,
};

// The build option VELQA_SCALAR_KERNELS compiles without __SSE2__, so the
// scalar table is then the only one.
#if defined(__SSE2__)
constexpr Layer3Kernels SSE2_KERNELS = {
    .name = "sse2",
    .equalize_fast_bands = equalize_fast_bands_sse2,
    .mdct_long_4 = mdct_long_4_sse2,
    .pow34 = pow34_sse2,
    .band_noise = band_noise_sse2,
    .root_sum = root_sum_sse2,
    .limit_peaks = limit_peaks_sse2,
    .limit_ramps = limit_ramps_sse2,
};
constexpr std::array<const Layer3Kernels*, 2> AVAILABLE = {&SCALAR_KERNELS, &SSE2_KERNELS};
#else
constexpr std::array<const Layer3Kernels*, 1> AVAILABLE = {&SCALAR_KERNELS};
#endif

}  // namespace

const Layer3Kernels& layer3_kernels(KernelSet set) {
  // A request other than kScalar takes the last entry; in a build without SSE2 that is the scalar
  // table again, so the lookup cannot fail.
  return set == KernelSet::kScalar ? SCALAR_KERNELS : *AVAILABLE.back();
}

std::span<const Layer3Kernels* const> available_kernel_sets() { return AVAILABLE; }

}  // namespace velqa::layer3
