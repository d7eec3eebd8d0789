// The analysis subsystem's kernel table: one entry per kernel, filled from
// the scalar or the SSE2 twins. A stream picks its table once at set-up
// (analysis_kernels) and keeps a pointer to it in its state; no call looks at
// the build's instruction set again.
//
// Adding a kernel family (here or in another subsystem's own table):
//   1. Give the family one signature (a `...Fn` pointer type in its header)
//      and two definitions named `<kernel>_scalar` and `<kernel>_sse2`, the
//      SSE2 one inside a file-level `#if defined(__SSE2__)` block, no `#if`
//      inside any function body.
//   2. Add a member to the table struct and fill it in both tables of the
//      .cpp file (the SSE2 table takes the `_sse2` twin).
//   3. Call it only through the pointer that the set-up stored in the
//      stream's state (`state.kernels->member(...)`).
//   4. Add a twin test that runs every set of available_kernel_sets() against
//      the scalar one, bit for bit, over inputs that reach every branch.
// The set-up flag (KernelSet::kScalar) and the build option
// VELQA_SCALAR_KERNELS then reach the new family without further work.
// A subsystem above this one keeps its own table of the same shape in its own
// folder (its kernels, its twins), picked in its set-up from the KernelSet the
// set-up receives, and stores the pointer in its own state.
#pragma once

#include <span>

#include "analysis/filterbank.h"
#include "analysis/psy_model.h"
#include "analysis/psy_spectrum.h"
#include "analysis/psy_threshold.h"
#include "common/kernel_set.h"

namespace velqa::analysis {

struct AnalysisKernels {
  const char* name;  // "scalar" or "sse2"
  // Polyphase filterbank (filterbank.h).
  WindowFoldFn window_and_fold;
  PolyphaseFn polyphase_layer12;
  PolyphaseFn polyphase_layer3;
  // Psychoacoustic model: FFT (psy_fft.cpp), line tracking (psy_spectrum.cpp),
  // partition sums and spreading (psy_threshold.cpp).
  PsyFftRoutine fft_1024;
  PsyFftRoutine fft_512;
  PsyTrackLinesFn track_lines;
  PsyPartitionSumsFn partition_sums;
  PsySpreadFn spread;
};

// The table of `set`: constant data, valid for the whole process.
const AnalysisKernels& analysis_kernels(KernelSet set);

// Every distinct table this build has, the scalar one first (for twin tests).
std::span<const AnalysisKernels* const> available_kernel_sets();

}  // namespace velqa::analysis
