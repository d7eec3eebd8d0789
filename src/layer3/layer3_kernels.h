// The Layer III coder's kernel table, of the same shape as the analysis one
// (analysis/analysis_kernels.h, which says how a family is added): one entry
// per kernel, filled from the scalar or the SSE2 twins. quantizer_setup and
// init_hybrid_tables pick from it once, by the stream's KernelSet, and keep
// what they use in their set-up state; no call looks at the build's
// instruction set again.
#pragma once

#include <span>

#include "common/kernel_set.h"
#include "layer3/granule_analysis.h"
#include "layer3/quality/limiter.h"
#include "layer3/quality/steps.h"
#include "layer3/rate_control.h"

namespace velqa::layer3 {

struct Layer3Kernels {
  const char* name;  // "scalar" or "sse2"
  // Rate control: the fast model's equalising search (rate_control.h).
  EqualizeFastFn equalize_fast_bands;
  // Hybrid filterbank: four long-block MDCTs side by side (hybrid_filterbank.h).
  MdctLong4Fn mdct_long_4;
  // |x|^(3/4) of a granule's lines (granule_analysis.h).
  Pow34Fn pow34;
  // Quality coder: a band's exact noise and root sum (quality/steps.h).
  BandNoiseFn band_noise;
  RootSumFn root_sum;
  // Quality coder: the headroom limiter's block peaks and gain ramps
  // (quality/limiter.h).
  LimitPeaksFn limit_peaks;
  LimitRampsFn limit_ramps;
};

// The table of `set`: constant data, valid for the whole process.
const Layer3Kernels& layer3_kernels(KernelSet set);

// Every distinct table this build has, the scalar one first (for twin tests).
std::span<const Layer3Kernels* const> available_kernel_sets();

}  // namespace velqa::layer3
