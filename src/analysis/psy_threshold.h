// Middle of one model analysis: partition energies, spreading across
// partitions and the masking threshold of each partition.
#pragma once

#include <cstdint>

#include "analysis/psy_fast_math.h"
#include "analysis/psy_model.h"

namespace velqa::analysis {

// sums[0..63] = partition energies eb, sums[64..127] = unpredictability-
// weighted energies cb (0 for partitions past npart).
// Where SSE2 is available, two tracked partitions are summed side by side
// (each in its own line order); the plain form is its twin, bit for bit.
void psy_partition_sums(const PsyPartitionData& d, int32_t phase_lines, const float* e,
                        const float* c, float* sums);
void psy_partition_sums_reference(const PsyPartitionData& d, int32_t phase_lines, const float* e,
                                  const float* c, float* sums);

// spread[0..63] = spread energies ecb, spread[64..127] = spread weighted
// energies ct, for the built rows; 0 elsewhere.
void psy_spread(const PsyPartitionData& d, const float* sums, float* spread);
// The plain form of psy_spread, bit for bit the same results (for tests).
void psy_spread_reference(const PsyPartitionData& d, const float* sums, float* spread);

// Masking threshold thr_p in place of ecb_p for every partition of the table.
void psy_threshold_layer12(const PsyConstTables& t, const PsyPartitionData& d, float* spread);
void psy_threshold_layer3(const PsyPartitionData& d, float* spread);

}  // namespace velqa::analysis
