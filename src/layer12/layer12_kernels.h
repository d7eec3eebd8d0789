// The Layer I/II coder's kernel table, of the analysis table's shape (see
// analysis/analysis_kernels.h for how a family is added): one entry per
// kernel, filled from the scalar or the SSE2 twins. layer12_setup picks the
// table from the stream's KernelSet and keeps a pointer to it in the set-up
// part of the state (`s.setup.kernels`); the reference coder and the quality
// coder call the kernels only through it.
#pragma once

#include <span>

#include "common/kernel_set.h"
#include "layer12/water_fill.h"

namespace velqa::layer12 {

struct Layer12Kernels {
  const char* name;  // "scalar" or "sse2"
  // The reference coder's water-filling over quantizer steps (water_fill.cpp).
  WaterFillFn water_fill;
};

// The table of `set`: constant data, valid for the whole process.
const Layer12Kernels& layer12_kernels(KernelSet set);

// Every distinct table this build has, the scalar one first (for twin tests).
std::span<const Layer12Kernels* const> available_kernel_sets();

}  // namespace velqa::layer12
