#include "layer12/layer12_kernels.h"

#include <array>

namespace velqa::layer12 {
namespace {

constexpr Layer12Kernels kScalarKernels = {
    "scalar",
    water_fill_scalar,
};

// The build option VELQA_SCALAR_KERNELS compiles without __SSE2__, so the
// scalar table is then the only one.
#if defined(__SSE2__)
constexpr Layer12Kernels kSse2Kernels = {
    "sse2",
    water_fill_sse2,
};
constexpr std::array<const Layer12Kernels*, 2> kAvailable = {&kScalarKernels, &kSse2Kernels};
#else
constexpr std::array<const Layer12Kernels*, 1> kAvailable = {&kScalarKernels};
#endif

}  // namespace

const Layer12Kernels& layer12_kernels(KernelSet set) {
  return set == KernelSet::kScalar ? kScalarKernels : *kAvailable.back();
}

std::span<const Layer12Kernels* const> available_kernel_sets() { return kAvailable; }

}  // namespace velqa::layer12
