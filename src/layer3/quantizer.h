// Layer III quantizer with its fast estimates, and the per-stream state of the
// granule coder (analysis, quantizer, rate control).
//
// The rate control works on one integer step index per scalefactor band and
// channel of the call. One step index is a factor 2^(1/4) of the step size;
// a line with |x|^(3/4) = v quantizes at step k to
//   q = trunc(v * STEP_INV34[k] + 0.4054), clipped to MAX_CODABLE_MAGNITUDE.
// This file provides the quantizer, a prediction of each band's largest
// magnitude, a bit estimate from those maxima, a fast (band maximum only) and
// an exact (every line) noise model, and quantizer_setup, which builds every
// table of the granule coder and its initial rate-control state.
//
// Channel indices of the state are those of the call: index 0 only when one
// channel is coded, 0 and 1 when both are coded together.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/kernel_set.h"
#include "layer3/bitstream.h"
#include "layer3/huffman.h"
#include "layer3/sfb_bands.h"

namespace velqa::layer3 {

inline constexpr int32_t STEP_COUNT = 128;  // step indices 0..127
// Largest step global_gain (step + 142, 8 bits) can carry; steps never exceed it.
inline constexpr int32_t MAX_STEP = 255 - 142;
inline constexpr int32_t QUANT_CACHE_NONE = -9999;
inline constexpr float DB_PER_STEP = 1.505f;           // noise power per step index
inline constexpr float QUANT_ROUNDING = 0.4054f;       // quantizer rounding offset
inline constexpr float QUANT_ROUNDING_FAST = 0.4074f;  // fast noise model's offset

// Constants of the zero-step rule: the smallest step at which a band with
// largest |x|^(3/4) p quantizes to 0 is trunc(ln p * K + C).
inline constexpr float ZERO_STEP_K = 7.69437361f;     // 16 / (3 ln 2)
inline constexpr float ZERO_STEP_C = 13.0000458f;     // 9 - K ln 0.5946
inline constexpr float ZERO_PEAK_MIN = 0.209949806f;  // exp((0.99 - C) / K)
inline constexpr float SQRT_HALF3 = 0.70710677f;      // 1 / sqrt(2)

using SignBytes = std::array<uint8_t, GRANULE_LINES>;  // 1 = negative line

// Tables that do not depend on the stream, built once per process.
struct QuantizerTables {
  std::array<float, STEP_COUNT> STEP_INV34;   // 2^(-3 (i - 8) / 16)
  std::array<int32_t, 256> BIT_COST;          // sixteenths of a bit per line by band maximum
  std::array<float, 256> NOISE_POWER;         // mean squared error per line by magnitude
  std::array<float, 256> NOISE_DB;            // 10 log10 of the mean of NOISE_POWER[0..i]
  std::array<float, 256> NOISE_POWER_COARSE;  // the same for magnitudes 16 + 32 j
  std::array<float, 256> NOISE_DB_COARSE;
  std::array<float, MAX_CODABLE_MAGNITUDE + 1> POW43;  // i^(4/3): reconstruction by magnitude
};
// Built on first use (thread-safe); shared by every stream.
const QuantizerTables& quantizer_tables();

// Mean squared error of reconstructing magnitude i for inputs spread evenly
// over its quantization interval (double precision; i >= 0).
double noise_power_of(int32_t magnitude);

// Cost of one line in sixteenths of a bit for a band whose largest magnitude
// is m (m >= 0): the table, then 176 (m < 512), 208 (m < 2048), 240.
inline int32_t bit_cost(const QuantizerTables& t, int32_t m) {
  if (m < 256) return t.BIT_COST[m];
  if (m < 512) return 176;
  if (m < 2048) return 208;
  return 240;
}

struct QuantizerState;
struct Layer3Kernels;  // layer3_kernels.h
// Scalefactor range rule of the stream (MPEG-1 or MPEG-2), chosen at set-up:
// sets scalefac_scale[c] and preflag[c] and limits scalefactors[c].
using ScalefactorRangeRule = void (*)(QuantizerState& q, int32_t c);

// Step indices that no band holds: every exact evaluation forgotten.
inline constexpr std::array<int32_t, LONG_BANDS> NO_CACHED_STEPS = [] {
  std::array<int32_t, LONG_BANDS> a{};
  a.fill(QUANT_CACHE_NONE);
  return a;
}();

// Fixed for the stream (quantizer_setup).
struct QuantizerSetup {
  const QuantizerTables* tables = nullptr;
  int32_t id = 1;                 // 1 MPEG-1, 0 MPEG-2
  int32_t joint_on = 0;           // joint stereo: mid/side and intensity
  int32_t illegal_is_pos = 7;     // 7 (MPEG-1) or 999 (MPEG-2, resolved by the writer)
  std::array<int32_t, 2> nsfb{};  // bands of coded_lines, of stereo_lines
  int32_t is_start_sfb = 0;       // nsfb[1]
  BandTables bands{};
  std::array<float, LONG_BANDS> SIDE_ZERO_WEIGHT{};
  std::array<int32_t, 34> IS_RATIO_TABLE{};
  ScalefactorRangeRule scalefactor_range = nullptr;
  const Layer3Kernels* kernels = nullptr;  // the stream's kernel table
};

// Carried from call to call for the whole stream (the rate control's memory).
struct QuantizerHistory {
  // Step indices of the call's channels: a call of both channels starts from
  // the previous one's; 35 in the coded bands from set-up.
  std::array<std::array<int32_t, LONG_BANDS>, 2> step{};
  std::array<std::array<int32_t, LONG_BANDS>, 2> saved_step{};  // per stream channel
  int32_t bias = -100;                            // learnt error of the bit estimate, bits
  std::array<int32_t, 2> saved_bias{-100, -100};  // per stream channel
  float avg_nmr = 40.0f;                          // running mean of granule_nmr, dB
  float avg_rate = 0.05f;                         // its weight: 1 / coded_granules for the first 20
  int64_t coded_granules = 0;                     // grows with the stream
};

// Per call: written by the call before it is read (quant_cache: invalidated
// at the start of the search), or read by the bitstream writer of the same
// granule (quantized, sign_bytes, huffman).
struct QuantizerScratch {
  int32_t call_channels = 1;           // channels of the current call (1 or 2)
  std::array<int32_t, 2> call_nsfb{};  // nsfb of each channel of the call

  // Analysis (granule_analysis.h).
  std::array<std::array<float, LONG_BANDS>, 2> band_energy{};
  std::array<std::array<float, LONG_BANDS>, 2> allowed_db{};
  alignas(64) std::array<std::array<float, GRANULE_LINES>, 2> xr34{};
  std::array<std::array<float, LONG_BANDS>, 2> band_peak34{};
  float granule_peak34 = 0.0f;
  std::array<std::array<int32_t, LONG_BANDS>, 2> zero_step{};
  // Working scalefactors: step units during the search, finally as sent; in
  // joint stereo channel 1 holds the intensity positions from is_start_sfb on.
  std::array<std::array<int32_t, LONG_BANDS>, 2> scalefactors{};

  // Quantizer.
  std::array<std::array<int32_t, LONG_BANDS>, 2> band_max{};
  std::array<std::array<float, LONG_BANDS>, 2> noise_db{};
  std::array<std::array<int32_t, LONG_BANDS>, 2> quant_cache{NO_CACHED_STEPS, NO_CACHED_STEPS};
  // Quantized magnitudes of the call's channels, read by the Huffman writer.
  // Lines from band_start[nsfb[c]] on are never written (0 from set-up).
  alignas(64) std::array<std::array<int32_t, GRANULE_LINES>, 2> quantized{};
  // Sign storage the granule loops hand to code_granule, one per stream channel.
  std::array<SignBytes, 2> sign_bytes{};

  // Rate control (rate_control.h).
  std::array<int32_t, 2> base_step{};
  std::array<int32_t, 2> preflag{};
  std::array<int32_t, 2> scalefac_scale{};
  std::array<int32_t, 2> huff_bits{};
  float granule_nmr = 0.0f;
  int32_t ceiling = 0;
  int32_t floor_bits = 0;
  int32_t bit_target = 0;
  int32_t low_target = 0;
  int32_t high_target = 0;
  float line_quarter = 0.0f;
  float inv_line_quarter = 0.0f;
  HuffmanState huffman{};
};

// Per-stream state of the granule coder, by lifetime. A reset is the
// assignment of a fresh value (quantizer_setup).
struct QuantizerState {
  QuantizerSetup setup;
  QuantizerHistory history;
  QuantizerScratch scratch;
};

// Builds the band tables from the long-block row 3 * id + sample_rate_index
// of SFB_BOUNDARY_TABLE, the band counts, the stereo tables and the initial
// rate-control state, and chooses the scalefactor range rule by id and the
// kernel table by `kernels`. Returns nsfb[1], the first intensity band
// (is_start_sfb).
int32_t quantizer_setup(QuantizerState& q, int32_t coded_lines, int32_t stereo_lines,
                        int32_t joint_on, int32_t id, int32_t sample_rate_index,
                        KernelSet kernels = KernelSet::kBest);

// band_max of every band from band_peak34 at the band's step (exact: the
// quantizer is monotonic).
void estimate_band_max(QuantizerState& q);
// Estimated Huffman bits of the call's channels from band_max.
int32_t estimate_bits(const QuantizerState& q);
// Quantizes every band whose step differs from quant_cache.
void quantize_bands(QuantizerState& q);
// Forgets every exact evaluation of the call's channels.
void invalidate_quant_cache(QuantizerState& q);
// Fast noise model: noise_db from band_max as left by estimate_band_max.
void noise_fast(QuantizerState& q);
// One band: band_max with the 0.4074 offset, then its noise_db.
void noise_fast_band(QuantizerState& q, int32_t c, int32_t sfb);
// The same, inlined into the equalising search.
inline void noise_fast_band_inline(QuantizerState& q, int32_t c, int32_t sfb) {
  const QuantizerTables& t = *q.setup.tables;
  const int32_t k = q.history.step[c][sfb];
  float x = t.STEP_INV34[k] * q.scratch.band_peak34[c][sfb] + QUANT_ROUNDING_FAST;
  constexpr float MAX = static_cast<float>(MAX_CODABLE_MAGNITUDE);
  x = x < MAX ? x : MAX;
  const int32_t m = static_cast<int32_t>(x);
  q.scratch.band_max[c][sfb] = m;
  q.scratch.noise_db[c][sfb] = DB_PER_STEP * static_cast<float>(k) +
                               (m < 256 ? t.NOISE_DB[m] : t.NOISE_DB_COARSE[std::min(m >> 5, 255)]);
}
// Exact noise model over every line of the bands whose step changed since
// their last exact evaluation; sets quant_cache.
void noise_exact(QuantizerState& q);
void noise_exact_band(QuantizerState& q, int32_t c, int32_t sfb);

// One value of xr34 quantized at a step's 2^(-3 (k - 8) / 16) (the rule above).
inline int32_t quantize_line(float v34, float step_inv34) {
  float x = v34 * step_inv34 + QUANT_ROUNDING;
  constexpr float MAX = static_cast<float>(MAX_CODABLE_MAGNITUDE);
  x = x < MAX ? x : MAX;
  return static_cast<int32_t>(x);
}
// Quantizes n values of xr34 at step index k into out (the rule above).
void quantize_lines(const float* xr34, int32_t* out, int32_t n, float step_inv34);

}  // namespace velqa::layer3
