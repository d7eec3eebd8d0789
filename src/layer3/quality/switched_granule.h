// Coding of switched granules (start, short and stop blocks): the short-block
// band layout, the reordering of short-block lines into coding order (band,
// window, line), the allowed noise of every band and window from the long
// analysis, and a granule coder that turns it into global_gain,
// subblock_gain, scalefactors and quantized lines within a bit budget.
//
// Short granules take their target steps by a rule chosen at set-up: the
// long analysis spread over the three windows by its signal-to-mask ratio
// (each window's band may carry that share of its own energy, so a quiet
// window before an attack is not masked by the loud one after it), or one
// step for every band (the quality coder).
#pragma once

#include <array>
#include <cstdint>

#include "analysis/psy_model.h"
#include "common/stream_params.h"
#include "layer3/bitstream.h"
#include "layer3/huffman.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/quantizer.h"
#include "layer3/sfb_bands.h"

namespace velqa::layer3 {

inline constexpr int32_t SHORT_BANDS = 13;                // short-block bands per window
inline constexpr int32_t SHORT_SF_BANDS = 12;             // bands with a scalefactor
inline constexpr int32_t SHORT_REGION1_START = 36;        // region 1 of short blocks (lines)
inline constexpr int32_t SWITCHED_LONG_REGION1_BAND = 8;  // start/stop: region 1 band

// Short-block band geometry of one window: 14 boundaries 0..192.
struct ShortBandTables {
  std::array<int32_t, SHORT_BANDS + 1> start{};
  std::array<int32_t, SHORT_BANDS> width{};
};
void short_band_tables_setup(ShortBandTables& bands, const common::StreamParams& params);
void short_band_tables_from_row(ShortBandTables& bands, const std::array<int16_t, 14>& bounds);

// Coding-order position of line k of short band sfb, window w.
inline int32_t short_coded_index(const ShortBandTables& b, int32_t sfb, int32_t w, int32_t k) {
  return 3 * b.start[sfb] + w * b.width[sfb] + k;
}
// Filterbank order (18 sb + 3 k + w, that is 3 line + w) to coding order, and back.
void reorder_short_lines(const ShortBandTables& b, const float* filterbank_order, float* coded);
void restore_short_lines(const ShortBandTables& b, const float* coded, float* filterbank_order);

// One band of a switched granule in coding order (lines [first, first + width)).
struct SwitchedBand {
  int32_t first = 0;
  int32_t width = 0;
  int32_t sfb = 0;     // long band (start/stop) or short band
  int32_t window = 0;  // 0..2 for short blocks, 0 otherwise
};

// Per-channel scratch of the switched coder, in coding order.
struct SwitchedChannel {
  alignas(64) std::array<float, GRANULE_LINES> xr{};  // magnitudes
  alignas(64) std::array<float, GRANULE_LINES> xr34{};
  std::array<int32_t, GRANULE_LINES> quantized{};
  SignBytes signs{};
  std::array<int32_t, 40> target_step{};  // per band: coarsest step meeting the allowed noise
  std::array<int32_t, 40> fit_step{};     // per band: finest step whose magnitudes fit the tables
  std::array<int32_t, 40> offset{};       // per band: steps below the global step
  std::array<float, 40> allowed{};        // per band: allowed noise energy
  std::array<int32_t, 3> subblock_gain{};
  int32_t scalefac_scale = 0;
  int32_t global_step = 0;  // global_gain - 142
  int32_t part2_bits = 0;
  int32_t huff_bits = 0;
  bool intensity_channel = false;  // second channel of a joint-stereo frame
  bool empty = false;              // nothing to code at any step
};

struct SwitchedCoder;

// How the bands of a short granule get their target steps, chosen at set-up:
// from the allowed noise (model_short_targets) or one step for every band
// (uniform_short_targets). energy[i] is band i's energy.
using ShortTargetRule = void (*)(const SwitchedCoder& sc, SwitchedChannel& ch,
                                 const std::array<float, 40>& energy,
                                 const std::array<float, LONG_BANDS>& ratio);
void model_short_targets(const SwitchedCoder& sc, SwitchedChannel& ch,
                         const std::array<float, 40>& energy,
                         const std::array<float, LONG_BANDS>& ratio);
// The quality coder's rule. The long analysis' masking ratios say little of
// three short windows (the attack smears its spectrum and its tonality), and
// noise shaped by them measured worse than none: one step for every band,
// window and channel spreads the noise evenly, the least noise power for
// the bits, and a quiet window before an attack cannot take more noise than
// its own energy (its lines quantize to zero). Only the two lowest bands,
// whose lines are each about a critical band wide, are coded a few steps
// finer (SHORT_LOW_BAND_STEPS). Castanets (PEAQ) against the
// shaped rule: 64 kbit/s -1.975 -> -1.452, 128 -0.292 -> -0.270, 192 -0.102
// -> -0.069, 256 0.044 -> 0.130; error before its attacks -9.4 -> -11.7 dB.
// The steps are then set only by the budget (SwitchedBudget::shift counts
// from step 0).
void uniform_short_targets(const SwitchedCoder& sc, SwitchedChannel& ch,
                           const std::array<float, 40>& energy,
                           const std::array<float, LONG_BANDS>& ratio);

// Per-stream state of the switched coder.
struct SwitchedCoder {
  int32_t id = 1;
  int32_t coded_lines = 0;
  int32_t long_nsfb = 0;  // long bands covering coded_lines
  BandTables long_bands{};
  ShortBandTables short_bands{};
  int32_t block_type = kNormalBlock;  // of the granule being coded
  int32_t band_count = 0;
  std::array<SwitchedBand, 40> bands{};
  std::array<SwitchedChannel, 2> channel{};
  HuffmanState huffman{};
  ShortTargetRule short_targets = model_short_targets;
};

void switched_coder_setup(SwitchedCoder& sc, const common::StreamParams& params,
                          int32_t coded_lines, ShortTargetRule short_targets = model_short_targets);

// Signal-to-mask ratio per long band (model threshold over energy, at most 1
// where the band is masked out), and its spread onto short bands by line range.
std::array<float, LONG_BANDS> long_mask_ratio(const analysis::Layer3Masking& masking);
std::array<float, SHORT_BANDS> short_mask_ratio(const SwitchedCoder& sc,
                                                const std::array<float, LONG_BANDS>& ratio);

// Bit budget and results of one switched granule of nch channels coded
// together (their spectra in filterbank order; mid/side already applied).
// The granule is coded `shift` steps from its allowed noise (negative:
// finer), coarser when that takes more than `target` bits, finer when it
// takes fewer than `floor` (the reservoir must be emptied); never more than
// `ceiling`. Long granules around it tell the shift that the budget affords.
struct SwitchedBudget {
  int32_t floor = 0;    // part 2 and 3 bits of all channels to use at least
  int32_t target = 0;   // most bits wanted
  int32_t ceiling = 0;  // never more
  int32_t shift = 0;    // preferred steps from the allowed noise
};

// Codes granule spectra of block type 1, 2 or 3: fills sc.channel[c] for
// c < nch (quantized lines, signs and scalefactors in coding order), `infos`
// (everything but part2_3_length and scalefac_compress, which the writers set)
// and `records`. Returns the part 2 and 3 bits of all channels.
int32_t code_switched_granule(SwitchedCoder& sc, int32_t block_type, const ChannelSpectrum* spectra,
                              const std::array<float, LONG_BANDS>* ratios, int32_t nch,
                              const SwitchedBudget& budget, bool intensity_frame,
                              GranuleInfo* infos, ScalefactorRecord* records);

// Scalefactor bits of a record as the writers would send it (block type from
// the coder's last granule, MPEG version from set-up).
int32_t switched_scalefactor_bits(const SwitchedCoder& sc, const ScalefactorRecord& record,
                                  bool intensity);

}  // namespace velqa::layer3
