// Psychoacoustic model: per-stream state and the two per-call entries.
//
// psy_setup prepares one stream (FFT size, analysed lines, threshold
// partitions, lookup tables) and clears the model's memory. Each analysis
// reads one block of a channel's sample history (16-bit PCM units, single
// floats, newest first) around `centre` and gives:
//   - Layer I/II: per coded subband the negated signal-to-mask ratio in
//     hundredths of a decibel (psy_analyze_layer12);
//   - Layer III: per long-block scalefactor band the energy and the masking
//     threshold (psy_analyze_layer3); a full-scale sine of amplitude 32768
//     centred on an FFT line gives the energy 2^30 at that line.
// All per-stream data lives in PsyModel; tables that do not depend on the
// stream are built once per process (thread-safe) and shared.
#pragma once

#include <array>
#include <cstdint>

#include "common/kernel_set.h"

namespace velqa::analysis {

// Energy and masking threshold of one Layer III scalefactor band.
struct MaskingPair {
  float en;
  float thm;
};

// Layer III model result for one channel and granule: long-block bands 0..20.
struct Layer3Masking {
  std::array<MaskingPair, 21> band;
};

// Magnitude and phase of one FFT line over the last three analyses of a
// channel. Phases are in 1/256 turn (0..255), each in a 32-bit slot.
struct LineHistory {
  float mag_prev2;
  uint32_t phase_prev2;
  float mag_prev;
  uint32_t phase_prev;
  float mag_cur;
  uint32_t phase_cur;
};

inline constexpr int32_t PSY_MAX_PARTITIONS = 64;
inline constexpr int32_t PSY_MAX_MODEL_LINES = 480;

// The same memory as LineHistory for all lines of a channel, as arrays, in a
// ring of three slots: slot `newest` holds the latest analysis, slot
// (newest + 2) % 3 the one before, and slot (newest + 1) % 3 is free for the
// next analysis.
struct LineTrack {
  std::array<std::array<float, PSY_MAX_MODEL_LINES>, 3> mag;
  std::array<std::array<uint32_t, PSY_MAX_MODEL_LINES>, 3> phase;
  int32_t newest;
};
inline constexpr int32_t PSY_SPREAD_STORE_SIZE = 2200;
inline constexpr int32_t PSY_SFB_COUNT = 21;

// The spreading matrix: row r (an output partition) takes `length[r]`
// coefficients over partitions first[r] .. first[r] + length[r] - 1; the
// coefficients of rows 0 .. rows_built - 1 lie one row after another in `store`.
struct SpreadRows {
  std::array<int32_t, PSY_MAX_PARTITIONS> length{};
  std::array<int32_t, PSY_MAX_PARTITIONS> first{};
  int32_t rows_built = 0;
  int32_t stored = 0;  // coefficients used in `store`
  std::array<float, PSY_SPREAD_STORE_SIZE> store{};
  // Each coefficient of `store` twice, in double: both lanes of one register.
  alignas(16) std::array<double, 2 * PSY_SPREAD_STORE_SIZE> store_pairs{};
};

// One analysed partition of the Layer I/II line mapping.
struct LinePartition {
  float inv_lines = 0.0f;  // 1 / lines, single
  int32_t lines = 0;
};

// How Layer III scalefactor band s collects partitions: the weighted first
// partition (shared with band s - 1), mid_count whole partitions, and the
// weighted last partition (shared with band s + 1).
struct SfbPartitionRow {
  int32_t mid_count = 0;
  float w_first = 0.0f;
  float w_last = 0.0f;
};

// Per-stream data derived from the stream's partition table.
struct PsyPartitionData {
  int32_t count = 0;  // partitions of the selected table
  int32_t npart = 0;  // partitions that hold at least one analysed line
  std::array<int32_t, PSY_MAX_PARTITIONS> partition_lines{};
  std::array<float, PSY_MAX_PARTITIONS> bval{};  // Bark position of each partition
  SpreadRows spread_rows;
  // Layer I/II signal-to-noise rule (integers, 1/128 quarter-decibel scale).
  std::array<int32_t, PSY_MAX_PARTITIONS> tonal_slope{};
  std::array<int32_t, PSY_MAX_PARTITIONS> minval_q{};
  // Layer I/II line mapping: n_single one-line partitions, then n_multi others.
  int32_t n_single = 0;
  int32_t n_multi = 0;
  std::array<LinePartition, PSY_MAX_PARTITIONS> line_partitions{};
  std::array<float, 512> line_quiet_threshold{};
  // Layer III signal-to-noise rule and threshold in quiet.
  std::array<float, PSY_MAX_PARTITIONS> snr_knee{};
  std::array<float, PSY_MAX_PARTITIONS> minval_factor{};
  std::array<float, PSY_MAX_PARTITIONS> qthr{};
  std::array<SfbPartitionRow, PSY_SFB_COUNT> sfb_partition_map{};
};

struct PsyConstTables;   // stream-independent lookup tables (psy_fast_math.h)
struct AnalysisKernels;  // the kernel table (analysis_kernels.h)
struct PsyModel;

// Windowed real FFT: reads centre[-N/2 .. N/2 - 1], writes N/2 complex values
// (real part first) into y.
using PsyFftRoutine = void (*)(const PsyConstTables& tables, const float* centre, float* y);
// Subband mapping of the Layer I/II entry (16 or 8 lines per subband).
using PsyMappingRoutine = void (*)(PsyModel& model, int32_t channel, int32_t* neg_smr,
                                   const int32_t* scf_level);

struct PsyModel {
  // Parameters, written only by psy_setup.
  int32_t sample_rate_index = 0;   // 0 44.1/22.05 kHz, 1 48/24 kHz, 2 32/16 kHz
  int32_t nsb = 0;                 // subbands reported on, 0..30
  int32_t mpeg_id = 1;             // 1 MPEG-1, 0 MPEG-2 low sampling frequencies
  int32_t lines_per_subband = 16;  // 16 (1024-point analysis) or 8 (512-point)
  int32_t model_lines = 0;         // lines 0 .. model_lines - 1 are analysed (<= 480)
  int32_t phase_lines = 0;         // lines tracked from block to block (<= model_lines)
  int32_t layer3 = 0;
  PsyFftRoutine fft = nullptr;  // from `kernels`, for the stream's FFT size
  PsyMappingRoutine map_subbands = nullptr;
  const PsyConstTables* tables = nullptr;
  const AnalysisKernels* kernels = nullptr;

  PsyPartitionData partitions;

  // Memory of earlier blocks, cleared only by psy_setup.
  std::array<float, 512> unpredictability{};
  std::array<LineTrack, 2> tracks{};  // magnitudes and phases of the earlier blocks

  // Per-call scratch.
  std::array<float, 1024> spectrum{};       // complex FFT output
  std::array<float, 512> energy{};          // line energies
  std::array<float, 128> sums{};            // [0..63] eb, [64..127] cb
  std::array<float, 128> spread{};          // [0..63] ecb then thr, [64..127] ct
  std::array<float, 512> line_threshold{};  // Layer I/II
  std::array<int32_t, 32> subband_log_energy{};
  std::array<int32_t, 32> subband_log_threshold{};
};

// Prepares `model` for one stream; returns phase_lines (>= 0). Arguments:
// sample_rate_index 0..3 (3 acts as 0), nsb coded subbands (capped at 30),
// mpeg_id 1 or 0, psy_lines (negative: 480), layer3 1 for Layer III;
// `kernels` the kernel set the model runs (the same results either way).
int32_t psy_setup(PsyModel& model, int32_t sample_rate_index, int32_t nsb, int32_t mpeg_id,
                  int32_t psy_lines, int32_t layer3, KernelSet kernels = KernelSet::kBest);

// Layer I/II analysis of `channel` (0 or 1) around `centre`; writes
// neg_smr[2 * sb + channel] for sb = 0 .. nsb - 1 from the model and
// scf_level[2 * sb + channel] (both 64 entries, hundredths of a decibel).
void psy_analyze_layer12(PsyModel& model, int32_t channel, const float* centre, int32_t* neg_smr,
                         const int32_t* scf_level);

// Layer III analysis of `channel` (0 or 1) around `centre` (1024-point);
// writes all 21 pairs of `result`.
void psy_analyze_layer3(PsyModel& model, int32_t channel, const float* centre,
                        Layer3Masking& result);

}  // namespace velqa::analysis
