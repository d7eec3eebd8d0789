// The quality coder's short granules: the short-block band layout, the
// reordering of short-block lines into coding order (band, window, line),
// and a granule coder that turns a granule of one or two channels into
// global_gain, subblock_gain, scalefactors and quantized lines within a bit
// budget.
//
// Every band, window and channel takes one step: the long analysis' masking
// ratios say little of three short windows (the attack smears its spectrum
// and its tonality), and noise shaped by them measured worse than none. One
// step spreads the noise evenly, the least noise power for the bits, and a
// quiet window before an attack cannot take more noise than its own energy
// (its lines quantize to zero). Only the two lowest bands, whose lines are
// each about a critical band wide, are coded a few steps finer (tuning.h).
// The step is then set only by the budget: the finest that fits.
#pragma once

#include <array>
#include <cstdint>

#include "common/stream_params.h"
#include "layer3/bitstream.h"
#include "layer3/granule_analysis.h"
#include "layer3/huffman.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/quantizer.h"
#include "layer3/sfb_bands.h"

namespace velqa::layer3 {

inline constexpr int32_t SHORT_BANDS = 13;                       // short-block bands per window
inline constexpr int32_t SHORT_SF_BANDS = 12;                    // bands with a scalefactor
inline constexpr int32_t SHORT_REGION1_START = 36;               // region 1 of short blocks (lines)
inline constexpr int32_t SHORT_GRANULE_BANDS = 3 * SHORT_BANDS;  // bands x windows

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

// One band of a short granule in coding order (lines [first, first + width)).
struct SwitchedBand {
  int32_t first = 0;
  int32_t width = 0;
  int32_t sfb = 0;     // short band
  int32_t window = 0;  // 0..2
};

// Per-channel scratch of the switched coder, in coding order.
struct SwitchedChannel {
  alignas(64) std::array<float, GRANULE_LINES> xr{};  // magnitudes
  alignas(64) std::array<float, GRANULE_LINES> xr34{};
  std::array<int32_t, GRANULE_LINES> quantized{};
  SignBytes signs{};
  std::array<int32_t, SHORT_GRANULE_BANDS> target_step{};  // per band: the step asked for
  std::array<int32_t, SHORT_GRANULE_BANDS> fit_step{};     // per band: finest step that fits
  std::array<int32_t, SHORT_GRANULE_BANDS> offset{};       // per band: steps below the global
  std::array<int32_t, 3> subblock_gain{};
  int32_t scalefac_scale = 0;
  int32_t global_step = 0;  // global gain before the granule's shift (steps.h)
  int32_t part2_bits = 0;
  int32_t huff_bits = 0;
  bool intensity_channel = false;  // second channel of a joint-stereo frame
  bool empty = false;              // nothing to code at any step
};

// Per-stream state of the switched coder.
struct SwitchedCoder {
  int32_t id = 1;
  ShortBandTables short_bands{};
  std::array<SwitchedBand, SHORT_GRANULE_BANDS> bands{};  // by band, then window
  std::array<SwitchedChannel, 2> channel{};
  HuffmanState huffman{};
  Pow34Fn pow34 = layer3::pow34;  // the stream's kernel (quality_setup)
};

void switched_coder_setup(SwitchedCoder& sc, const common::StreamParams& params);

// Codes a short granule of nch channels coded together (their spectra in
// filterbank order; mid/side already applied) at the finest step whose part
// 2 and 3 bits fit `ceiling` (dropping its top bands when even the coarsest
// does not), each channel within its 12-bit part2_3_length. Fills
// sc.channel[c] for c < nch (quantized lines, signs and scalefactors in
// coding order), `infos` (everything but part2_3_length and
// scalefac_compress, which the writers set) and `records`. With
// `intensity_frame` the second channel marks its empty bands as illegal
// intensity positions. Returns the part 2 and 3 bits of all channels.
int32_t code_switched_granule(SwitchedCoder& sc, const ChannelSpectrum* spectra, int32_t nch,
                              int32_t ceiling, bool intensity_frame, GranuleInfo* infos,
                              ScalefactorRecord* records);

// Scalefactor bits of a short-block record as the writers would send it
// (MPEG version from set-up).
int32_t switched_scalefactor_bits(const SwitchedCoder& sc, const ScalefactorRecord& record,
                                  bool intensity);

}  // namespace velqa::layer3
