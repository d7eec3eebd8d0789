// Which set of computation kernels a stream runs: the fastest the build
// offers, or the plain scalar twins. Both give the same bits; the choice is
// made once at set-up and kept in the stream's state.
#pragma once

#include <cstdint>

namespace velqa {

enum class KernelSet : uint8_t {
  kBest,    // SSE2 where the build targets it (unless VELQA_SCALAR_KERNELS), else scalar
  kScalar,  // the scalar twins, on every machine
};

}  // namespace velqa
