// Middle of one model analysis: partition energies, spreading across
// partitions and the masking threshold of each partition.
#pragma once

#include <cstdint>

#include "analysis/psy_fast_math.h"
#include "analysis/psy_model.h"

namespace velqa::analysis {

// sums[0..63] = partition energies eb, sums[64..127] = unpredictability-
// weighted energies cb (0 for partitions past npart). The SSE2 form sums two
// tracked partitions side by side (each in its own line order); the scalar
// form is its twin, bit for bit.
using PsyPartitionSumsFn = void (*)(const PsyPartitionData& d, int32_t phase_lines, const float* e,
                                    const float* c, float* sums);
void psy_partition_sums_scalar(const PsyPartitionData& d, int32_t phase_lines, const float* e,
                               const float* c, float* sums);
#if defined(__SSE2__)
void psy_partition_sums_sse2(const PsyPartitionData& d, int32_t phase_lines, const float* e,
                             const float* c, float* sums);
#endif

// spread[0..63] = spread energies ecb, spread[64..127] = spread weighted
// energies ct, for the built rows; 0 elsewhere. Scalar and SSE2 twins (the
// SSE2 form carries each row's two sums in the lanes of one register).
using PsySpreadFn = void (*)(const PsyPartitionData& d, const float* sums, float* spread);
void psy_spread_scalar(const PsyPartitionData& d, const float* sums, float* spread);
#if defined(__SSE2__)
void psy_spread_sse2(const PsyPartitionData& d, const float* sums, float* spread);
#endif

// Masking threshold thr_p in place of ecb_p for every partition of the table.
void psy_threshold_layer12(const PsyConstTables& t, const PsyPartitionData& d, float* spread);
void psy_threshold_layer3(const PsyPartitionData& d, float* spread);

}  // namespace velqa::analysis
