#include "layer3/layer3_kernels.h"

#include <array>

namespace velqa::layer3 {
namespace {

constexpr Layer3Kernels kScalarKernels = {
    "scalar",
    equalize_fast_bands_scalar,
    mdct_long_4_scalar,
};

// The build option VELQA_SCALAR_KERNELS compiles without __SSE2__, so the
// scalar table is then the only one.
#if defined(__SSE2__)
constexpr Layer3Kernels kSse2Kernels = {
    "sse2",
    equalize_fast_bands_sse2,
    mdct_long_4_sse2,
};
constexpr std::array<const Layer3Kernels*, 2> kAvailable = {&kScalarKernels, &kSse2Kernels};
#else
constexpr std::array<const Layer3Kernels*, 1> kAvailable = {&kScalarKernels};
#endif

}  // namespace

const Layer3Kernels& layer3_kernels(KernelSet set) {
  return set == KernelSet::kScalar ? kScalarKernels : *kAvailable.back();
}

std::span<const Layer3Kernels* const> available_kernel_sets() { return kAvailable; }

}  // namespace velqa::layer3
