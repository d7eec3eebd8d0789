// Threshold partitions of the psychoacoustic model: the stored partition
// tables of every stream kind, the thresholds in quiet, and the per-stream
// set-up that derives line counts, the spreading matrix, the signal-to-noise
// parameters, the per-line threshold in quiet and the Layer III
// scalefactor-band map.
#pragma once

#include <array>
#include <cstdint>

#include "analysis/psy_model.h"

namespace velqa::analysis {

// One stream kind's partitions. Lines are numbered from 1 (line 1 = DC);
// partition p covers lines lo_hi[p][0] .. lo_hi[p][1]; slots past `count` are 0.
struct PsyPartitionTable {
  int32_t count;
  int32_t reserved;
  std::array<std::array<int32_t, 2>, PSY_MAX_PARTITIONS> lo_hi;
  std::array<float, PSY_MAX_PARTITIONS> bval;    // Bark
  std::array<float, PSY_MAX_PARTITIONS> minval;  // dB
  // One stored column, read by table kind. Layer I/II tables: tmn, the SNR a
  // pure tone needs (dB). Layer III tables: qthr, the partition's threshold in
  // quiet in the model's energy unit.
  std::array<float, PSY_MAX_PARTITIONS> tmn_or_qthr;
};

// The nine tables: Layer III MPEG-2 22.05, 24, 16 kHz (index 3 * mpeg_id +
// sample_rate_index: 0..2), Layer III MPEG-1 44.1, 48, 32 kHz (3..5), then
// Layer I/II 44.1, 48, 32 kHz (6..8; also used at half those rates). Built
// once per process; bval of the Layer III tables follows from the Bark formula.
const std::array<PsyPartitionTable, 9>& psy_partition_tables();
const PsyPartitionTable& psy_layer12_table(int32_t sample_rate_index);
const PsyPartitionTable& psy_layer3_table(int32_t mpeg_id, int32_t sample_rate_index);

// Threshold in quiet per sample_rate_index: entry i gives `level` (dB) to the
// zero-based lines next(i-1) - 1 .. next(i) - 2, with next(-1) = 1.
struct QuietLevelEntry {
  float level;
  int32_t next;
};
struct QuietLevelTable {
  int32_t entries;
  std::array<QuietLevelEntry, 140> entry;
};
extern const std::array<QuietLevelTable, 3> QUIET_LEVEL_TABLE;

// Rebuilds every field of `data` for one stream (called by psy_setup).
void psy_partition_setup(PsyPartitionData& data, int32_t sample_rate_index, int32_t nsb,
                         int32_t phase_lines, int32_t model_lines, int32_t layer3, int32_t mpeg_id);

}  // namespace velqa::analysis
