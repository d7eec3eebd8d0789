#include "layer12/layer12_kernels.h"

#include <array>

namespace velqa::layer12 {
namespace {

constexpr Layer12Kernels SCALAR_KERNELS = {
    "scalar",
    water_fill_scalar,
};

// The build option VELQA_SCALAR_KERNELS compiles without __SSE2__, so the
// scalar table is then the only one.
#if defined(__SSE2__)
constexpr Layer12Kernels SSE2_KERNELS = {
    "sse2",
    water_fill_sse2,
};
constexpr std::array<const Layer12Kernels*, 2> AVAILABLE = {&SCALAR_KERNELS, &SSE2_KERNELS};
#else
constexpr std::array<const Layer12Kernels*, 1> AVAILABLE = {&SCALAR_KERNELS};
#endif

}  // namespace

const Layer12Kernels& layer12_kernels(KernelSet set) {
  return set == KernelSet::kScalar ? SCALAR_KERNELS : *AVAILABLE.back();
}

std::span<const Layer12Kernels* const> available_kernel_sets() { return AVAILABLE; }

}  // namespace velqa::layer12
