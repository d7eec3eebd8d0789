#include "layer3/rate_control.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "layer3/granule_analysis.h"
#include "layer3/granule_loops.h"
#include "layer3/layer3_kernels.h"
#include "layer3/layer3_setup.h"

namespace velqa::layer3 {
namespace {

// Largest scalefactor (step units) of bands 11..20 with preflag set, by
// scalefac_scale: 15 + 2 PRETAB and 31 + 4 PRETAB.
constexpr std::array<int32_t, LONG_BANDS> PRE_LIMIT_0 = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 0,
                                                         17, 17, 17, 17, 19, 19, 21, 21, 21, 19};
constexpr std::array<int32_t, LONG_BANDS> PRE_LIMIT_1 = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 0,
                                                         35, 35, 35, 35, 39, 39, 43, 43, 43, 39};

// Step differences above this move a band to its limit (steps stay below
// 128), so larger moves are capped before the integer conversion.
constexpr float MAX_STEP_MOVE = 1024.0f;

inline int32_t steps_per_bits(const QuantizerState& q, int32_t bits) {
  return std::max(1, static_cast<int32_t>(static_cast<float>(bits) * q.scratch.inv_line_quarter));
}

bool all_steps_zero(const QuantizerState& q) {
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      if (q.history.step[c][sfb] != 0) return false;
    }
  }
  return true;
}

// Every step lowered by g, not below 0.
void lower_steps(QuantizerState& q, int32_t g) {
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      q.history.step[c][sfb] = std::max(q.history.step[c][sfb] - g, 0);
    }
  }
}

// Every step raised by g, at most its zero step when `to_zero_step`, else at
// most MAX_STEP; returns whether any step changed.
bool raise_steps(QuantizerState& q, int32_t g, bool to_zero_step) {
  bool changed = false;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      const int32_t s = std::min(q.history.step[c][sfb] + g,
                                 to_zero_step ? q.scratch.zero_step[c][sfb] : MAX_STEP);
      changed |= s != q.history.step[c][sfb];
      q.history.step[c][sfb] = s;
    }
  }
  return changed;
}

// MPEG-2 joint stereo: a decoder takes every band above the second channel's
// last non-zero line as intensity coded, and common decoders do not honour
// the illegal position (2^slen - 1) of these streams, so a band of the stereo
// region left empty at the top of the second channel would be decoded with
// the position its field carries. When the top band of the stereo region is
// empty, its first line carries a magnitude 1 (at a negligible level, see
// mark_stereo_top_level), so that the decoder's intensity region starts at
// is_start_sfb. Returns that band, or -1 when the call needs no mark.
int32_t stereo_top_band(const QuantizerState& q) {
  if (q.setup.id != 0 || !q.setup.joint_on || q.scratch.call_channels != 2 ||
      q.setup.is_start_sfb <= 0)
    return -1;
  return q.setup.is_start_sfb - 1;
}

int32_t count_huffman(QuantizerState& q) {
  int32_t total = 0;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    q.scratch.huff_bits[c] = choose_huffman(q.scratch.huffman, q.setup.bands, q.scratch.band_max[c],
                                            q.scratch.quantized[c], q.scratch.call_nsfb[c], c);
    total += q.scratch.huff_bits[c];
  }
  const int32_t top = stereo_top_band(q);
  if (top < 0 || q.scratch.band_max[1][top] != 0) return total;
  // The band quantizes to zero (its lines hold 0 or an earlier mark). The
  // mark is always sent: its bits count like any other, so a call it pushes
  // over the ceiling is brought back by the ceiling rounds of rate_control.
  const int32_t line = q.setup.bands.band_start[top];
  q.scratch.quantized[1][line] = 1;
  std::array<int32_t, LONG_BANDS> marked_max = q.scratch.band_max[1];
  marked_max[top] = 1;
  const int32_t marked_bits = choose_huffman(q.scratch.huffman, q.setup.bands, marked_max,
                                             q.scratch.quantized[1], q.scratch.call_nsfb[1], 1);
  total += marked_bits - q.scratch.huff_bits[1];
  q.scratch.huff_bits[1] = marked_bits;
  return total;
}

// Most scalefactor bits of the intensity form of the second MPEG-2 channel:
// groups of 4, 5 and 4 bits over 7 bands each (every other form: 74).
constexpr int32_t MAX_INTENSITY_PART2_BITS = 91;

// Huffman bits channel c of a call may use: its part2_3_length has 12 bits,
// less the most its scalefactors can take.
int32_t channel_huffman_cap(const QuantizerState& q, int32_t c) {
  const bool intensity = c == 1 && q.setup.id == 0 && q.setup.joint_on;
  return MAX_PART23_BITS - (intensity ? MAX_INTENSITY_PART2_BITS : SCALEFACTOR_RESERVE);
}

bool channel_over_cap(const QuantizerState& q) {
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    if (q.scratch.huff_bits[c] > channel_huffman_cap(q, c)) return true;
  }
  return false;
}

// A floor round: every step lowered by g, not below 0, except those of a
// channel of a pair that is at its own cap (the other channel takes the
// bits); false when both channels of a pair are at their caps. (A call of
// one channel has a ceiling within its cap and lowers as it always did.)
bool lower_steps_below_cap(QuantizerState& q, int32_t g) {
  bool any = false;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    if (q.scratch.call_channels == 2 && q.scratch.huff_bits[c] >= channel_huffman_cap(q, c))
      continue;
    any = true;
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb)
      q.history.step[c][sfb] = std::max(q.history.step[c][sfb] - g, 0);
  }
  return any;
}

// One ceiling round's step rise per channel: what the call's excess over the
// ceiling asks of every channel, and more for a channel over its own cap
// (steps per bit of that channel's lines alone).
void raise_for_ceiling(QuantizerState& q, int32_t total) {
  const int32_t common =
      total > q.scratch.ceiling ? steps_per_bits(q, total - q.scratch.ceiling) : 0;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    int32_t g = common;
    const int32_t excess = q.scratch.huff_bits[c] - channel_huffman_cap(q, c);
    if (excess > 0) {
      const int32_t lines = q.setup.bands.band_start[q.scratch.call_nsfb[c]];
      g = std::max(g, std::max(1, 4 * excess / std::max(lines, 1)));
    }
    // Capped at MAX_STEP so that global_gain always carries the base step.
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb)
      q.history.step[c][sfb] = std::min(q.history.step[c][sfb] + g, MAX_STEP);
  }
}

// After finalize_scalefactors, for a call whose stereo-region top band holds
// the mark of count_huffman: the band's field takes the largest value its
// group's length already allows (attenuating the mark at no cost in bits),
// and a second channel that is otherwise empty gets base step 0.
void mark_stereo_top_level(QuantizerState& q, int32_t top, ScalefactorRecord* records) {
  bool others = false;
  for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[1]; ++sfb)
    others |= sfb != top && q.scratch.band_max[1][sfb] > 0;
  if (!others) q.scratch.base_step[1] = 0;
  const std::array<int32_t, 3> slen = intensity_slen_mpeg2(records[1], q.setup.is_start_sfb);
  const int32_t value = (1 << slen[static_cast<size_t>(top / 7)]) - 1;
  records[1].long_sf[static_cast<size_t>(top)] = value;
  q.scratch.scalefactors[1][static_cast<size_t>(top)] = value;
}

// Scalefactors from the current steps, then the quantization and its exact count.
int32_t requantize(QuantizerState& q, int32_t* smallest_base) {
  const int32_t r = derive_scalefactors(q);
  if (smallest_base) *smallest_base = r;
  estimate_band_max(q);
  quantize_bands(q);
  return count_huffman(q);
}

// One band of equalize_nmr: moves its step while its noise stays within 1 dB
// of the mean on the other side; returns the change in steps.
template <typename Model>
int32_t equalize_band(QuantizerState& q, Model band_model, int32_t c, int32_t sfb) {
  int32_t& step = q.history.step[c][sfb];
  const int32_t zero = q.scratch.zero_step[c][sfb];
  float d = q.scratch.noise_db[c][sfb] - q.scratch.allowed_db[c][sfb] - q.scratch.granule_nmr;
  const bool noisy = d > 1.0f && step > 0;
  const bool quiet = d < -1.0f && step < zero;
  if (!noisy && !quiet) return 0;
  const int32_t orig = step;
  int32_t good = step;
  float good_d = d;
  for (int32_t round = 0; round < 50; ++round) {
    if (noisy ? step <= 0 : step >= zero) break;
    const float kf = std::min(noisy ? 0.5f * d + 0.5f : -0.5f * d, MAX_STEP_MOVE);
    const int32_t k = static_cast<int32_t>(kf);
    if (k <= 0) break;
    step = noisy ? std::max(step - k, 0) : std::min(step + k, zero);
    band_model(q, c, sfb);
    const float d2 =
        q.scratch.noise_db[c][sfb] - q.scratch.allowed_db[c][sfb] - q.scratch.granule_nmr;
    if (noisy ? d2 < -1.0f : d2 > 1.0f) {
      step = good;  // overshoot: back to the last good step, half the move
      good_d = 0.5f * good_d;
      d = good_d;
    } else {
      good = step;
      good_d = d2;
      d = d2;
    }
  }
  return noisy ? orig - step : step - orig;
}

template <typename Model>
int32_t equalize_bands(QuantizerState& q, Model band_model) {
  int32_t largest = 0;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      largest = std::max(largest, equalize_band(q, band_model, c, sfb));
    }
  }
  return largest;
}

#if defined(__SSE2__)
inline __m128i select_i(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128 select_f(__m128i mask, __m128 a, __m128 b) {
  const __m128 m = _mm_castsi128_ps(mask);
  return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
}
// std::min and std::max of int32 lanes.
inline __m128i min_i(__m128i a, __m128i b) { return select_i(_mm_cmplt_epi32(b, a), b, a); }
inline __m128i max_i(__m128i a, __m128i b) { return select_i(_mm_cmplt_epi32(a, b), b, a); }

// equalize_band with noise_fast_band_inline for bands sfb .. sfb + 3 of
// channel c in lock-step: each lane performs the band's own operations, and
// leaves the loop when the band does; returns the largest change.
int32_t equalize_fast4(QuantizerState& q, int32_t c, int32_t sfb) {
  const QuantizerTables& t = *q.setup.tables;
  const auto load_i = [](const int32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  __m128i step = load_i(q.history.step[c].data() + sfb);
  const __m128i zero = load_i(q.scratch.zero_step[c].data() + sfb);
  __m128i band_max = load_i(q.scratch.band_max[c].data() + sfb);
  __m128 noise = _mm_loadu_ps(q.scratch.noise_db[c].data() + sfb);
  const __m128 allowed = _mm_loadu_ps(q.scratch.allowed_db[c].data() + sfb);
  const __m128 peak = _mm_loadu_ps(q.scratch.band_peak34[c].data() + sfb);
  const __m128 nmr = _mm_set1_ps(q.scratch.granule_nmr);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 minus_one = _mm_set1_ps(-1.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128i none = _mm_setzero_si128();

  __m128 d = _mm_sub_ps(_mm_sub_ps(noise, allowed), nmr);
  const __m128i noisy =
      _mm_and_si128(_mm_castps_si128(_mm_cmpgt_ps(d, one)), _mm_cmpgt_epi32(step, none));
  const __m128i quiet =
      _mm_and_si128(_mm_castps_si128(_mm_cmplt_ps(d, minus_one)), _mm_cmplt_epi32(step, zero));
  __m128i active = _mm_or_si128(noisy, quiet);
  const __m128i orig = step;
  __m128i good = step;
  __m128 good_d = d;
  for (int32_t round = 0; round < 50 && _mm_movemask_epi8(active) != 0; ++round) {
    const __m128i room = select_i(noisy, _mm_cmpgt_epi32(step, none), _mm_cmplt_epi32(step, zero));
    const __m128 move =
        select_f(noisy, _mm_add_ps(_mm_mul_ps(half, d), half), _mm_mul_ps(_mm_set1_ps(-0.5f), d));
    // min(move, MAX_STEP_MOVE) as std::min orders it.
    const __m128i k = _mm_cvttps_epi32(_mm_min_ps(_mm_set1_ps(MAX_STEP_MOVE), move));
    active = _mm_and_si128(active, _mm_and_si128(room, _mm_cmpgt_epi32(k, none)));
    if (_mm_movemask_epi8(active) == 0) break;
    const __m128i moved =
        select_i(noisy, max_i(_mm_sub_epi32(step, k), none), min_i(_mm_add_epi32(step, k), zero));
    step = select_i(active, moved, step);

    // noise_fast_band_inline of every lane (the inactive ones are discarded).
    alignas(16) int32_t s[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), step);
    const __m128 inv =
        _mm_set_ps(t.STEP_INV34[s[3]], t.STEP_INV34[s[2]], t.STEP_INV34[s[1]], t.STEP_INV34[s[0]]);
    __m128 x = _mm_add_ps(_mm_mul_ps(inv, peak), _mm_set1_ps(QUANT_ROUNDING_FAST));
    x = _mm_min_ps(x, _mm_set1_ps(static_cast<float>(MAX_CODABLE_MAGNITUDE)));
    const __m128i m = _mm_cvttps_epi32(x);
    alignas(16) int32_t ms[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(ms), m);
    alignas(16) float table_db[4];
    for (int32_t j = 0; j < 4; ++j) {
      table_db[j] = ms[j] < 256 ? t.NOISE_DB[ms[j]] : t.NOISE_DB_COARSE[std::min(ms[j] >> 5, 255)];
    }
    const __m128 modelled = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(DB_PER_STEP), _mm_cvtepi32_ps(step)),
                                       _mm_load_ps(table_db));
    band_max = select_i(active, m, band_max);
    noise = select_f(active, modelled, noise);

    const __m128 d2 = _mm_sub_ps(_mm_sub_ps(modelled, allowed), nmr);
    const __m128i over = select_i(noisy, _mm_castps_si128(_mm_cmplt_ps(d2, minus_one)),
                                  _mm_castps_si128(_mm_cmpgt_ps(d2, one)));
    const __m128i back = _mm_and_si128(active, over);
    const __m128i kept = _mm_andnot_si128(over, active);
    step = select_i(back, good, step);
    good_d = select_f(back, _mm_mul_ps(half, good_d), select_f(kept, d2, good_d));
    d = select_f(active, good_d, d);
    good = select_i(kept, step, good);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q.history.step[c].data() + sfb), step);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q.scratch.band_max[c].data() + sfb), band_max);
  _mm_storeu_ps(q.scratch.noise_db[c].data() + sfb, noise);
  alignas(16) int32_t change[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(change),
                  select_i(noisy, _mm_sub_epi32(orig, step), _mm_sub_epi32(step, orig)));
  return std::max(std::max(change[0], change[1]), std::max(change[2], change[3]));
}
#endif

void clear_silent_channel(GranuleInfo& gi, ScalefactorRecord& record) {
  gi.big_values = 0;
  gi.global_gain = 0;
  gi.window_switching_flag = 0;
  gi.block_type = 0;
  gi.mixed_block_flag = 0;
  gi.table_select[0] = 0;
  gi.region0_count = 0;
  gi.region1_count = 0;
  gi.preflag = 0;
  gi.scalefac_scale = 0;
  gi.count1 = 0;
  gi.data_bits = 0;
  gi.write_flag = 0;  // nothing of a silent granule is written
  gi.region_pairs = {0, 0, 0};
  gi.scalefac_compress = 0;
  gi.count1table_select = 1;
  std::fill(record.long_sf.begin(), record.long_sf.begin() + LONG_BANDS, 0);
}

void start_steps(QuantizerState& q, int32_t first_channel) {
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    const auto& from =
        q.scratch.call_channels == 1 ? q.history.saved_step[first_channel] : q.history.step[c];
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      q.history.step[c][sfb] = std::min(from[sfb], q.scratch.zero_step[c][sfb]);
    }
  }
}

}  // namespace

void set_targets(QuantizerState& q, int32_t min_bits, int32_t mean_bits, int32_t max_bits) {
  q.scratch.ceiling = max_bits;
  q.scratch.floor_bits = std::max(min_bits, 0);
  const int32_t mean = std::max(mean_bits - (mean_bits >> 4), q.scratch.floor_bits);
  q.scratch.low_target = std::max(mean >> 1, q.scratch.floor_bits);
  q.scratch.high_target = (mean + q.scratch.ceiling) >> 1;
  q.history.bias = std::min(q.history.bias, mean >> 1);
  q.scratch.bit_target = mean - q.history.bias;
  q.scratch.low_target -= q.history.bias;
  q.scratch.high_target -= q.history.bias;
}

void code_granule(QuantizerState& q, ChannelSpectrum* spectrum,
                  const analysis::Layer3Masking* masking, int32_t first_channel, int32_t nch,
                  int32_t min_bits, int32_t mean_bits, int32_t max_bits,
                  ScalefactorRecord* scalefactors, GranuleInfo* granule_info, SignBytes* sign_bytes,
                  int32_t ms_flag) {
  const BandTables& b = q.setup.bands;
  q.scratch.call_channels = nch;
  q.scratch.call_nsfb = {q.setup.nsfb[0], nch == 2 ? q.setup.nsfb[1] : 0};
  const int32_t lines =
      b.band_start[q.setup.nsfb[0]] + (nch == 2 ? b.band_start[q.setup.nsfb[1]] : 0);
  q.scratch.line_quarter = 0.25f * static_cast<float>(lines);
  q.scratch.inv_line_quarter = 1.0f / q.scratch.line_quarter;
  if (nch == 1) q.history.bias = q.history.saved_bias[first_channel];

  if (q.setup.joint_on) {
    analyze_joint(q, spectrum, masking, sign_bytes, ms_flag);
  } else {
    analyze_separate(q, spectrum, masking, sign_bytes);
  }
  measure_peaks(q, spectrum);
  if (q.scratch.granule_peak34 < 3.0f) {
    for (int32_t c = 0; c < nch; ++c) clear_silent_channel(granule_info[c], scalefactors[c]);
    return;
  }

  q.history.coded_granules += 1;
  if (q.history.coded_granules <= 20)
    q.history.avg_rate = 1.0f / static_cast<float>(q.history.coded_granules);
  set_targets(q, min_bits, mean_bits, max_bits);
  start_steps(q, first_channel);
  rate_control(q);
  q.history.avg_nmr += (q.scratch.granule_nmr - q.history.avg_nmr) * q.history.avg_rate;
  const int32_t top = stereo_top_band(q);
  const bool marked =
      top >= 0 && q.scratch.band_max[1][top] == 0 &&
      q.scratch.quantized[1][static_cast<size_t>(q.setup.bands.band_start[top])] != 0;
  // The marked band counts as coded, so it is no illegal position.
  if (marked) q.scratch.band_max[1][top] = 1;
  finalize_scalefactors(q, scalefactors);
  if (marked) mark_stereo_top_level(q, top, scalefactors);

  for (int32_t c = 0; c < nch; ++c) {
    GranuleInfo& gi = granule_info[c];
    gi.global_gain = std::min(q.scratch.base_step[c] + 142, 255);
    gi.window_switching_flag = 0;
    gi.block_type = 0;
    gi.mixed_block_flag = 0;
    gi.preflag = q.scratch.preflag[c];
    gi.scalefac_scale = q.scratch.scalefac_scale[c];
    gi.data_bits = q.scratch.huff_bits[c];
    gi.write_flag = q.scratch.huff_bits[c] != 0 ? 1 : 0;
    apply_huffman_choice(gi, q.scratch.huffman, q.setup.bands, c);
  }
  // The second channel's intensity positions are sent even when it is empty.
  if (q.setup.joint_on && nch == 2) granule_info[1].write_flag = 1;
  if (nch == 1) {
    std::copy_n(q.history.step[0].begin(), q.setup.nsfb[0],
                q.history.saved_step[first_channel].begin());
    q.history.saved_bias[first_channel] = q.history.bias;
  }
}

int32_t rate_control(QuantizerState& q) {
  invalidate_quant_cache(q);
  int32_t e = fit_bits(q, q.scratch.bit_target);
  for (int32_t round = 0; round < 4; ++round) {
    noise_fast(q);
    const int32_t chg = equalize_nmr(q, noise_fast_band);
    if (chg <= 0) break;
    e = fit_bits(q, q.scratch.bit_target);
    if (chg < 2) break;
  }
  for (int32_t round = 0; round < 4; ++round) {
    noise_exact(q);
    const int32_t chg = equalize_nmr(q, noise_exact_band);
    if (chg <= 0) break;
    e = fit_bits_adjusted(q);
    if (chg < 2) break;
  }

  invalidate_quant_cache(q);
  int32_t total = requantize(q, nullptr);

  // Learn the estimate's error; push the bias down when short of the floor.
  q.history.bias += (total - e - q.history.bias) >> 3;
  if (q.scratch.floor_bits - total > 0)
    q.history.bias -= std::min(q.scratch.floor_bits - total, 200) >> 2;

  for (int32_t round = 0; round < 3 && q.scratch.floor_bits - total >= 50; ++round) {
    if (!lower_steps_below_cap(q, steps_per_bits(q, q.scratch.floor_bits - total))) break;
    total = requantize(q, nullptr);
    if (all_steps_zero(q)) break;
  }
  for (int32_t round = 0; round < 100 && (total > q.scratch.ceiling || channel_over_cap(q));
       ++round) {
    raise_for_ceiling(q, total);
    int32_t smallest_base = 0;
    total = requantize(q, &smallest_base);
    if (smallest_base >= 100) break;
  }

  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      if (q.scratch.band_max[c][sfb] == 0) q.scratch.scalefactors[c][sfb] = 0;
    }
  }
  return total;
}

int32_t fit_bits(QuantizerState& q, int32_t t) {
  estimate_band_max(q);
  int32_t e = estimate_bits(q);
  int32_t d = e - t;
  if (d > 0) {
    for (int32_t round = 0; round < 10 && d > 0; ++round) {
      // Once every step sits at its zero step the estimate cannot change.
      if (!raise_steps(q, steps_per_bits(q, d), true)) break;
      estimate_band_max(q);
      e = estimate_bits(q);
      d = e - t;
    }
    return e;
  }
  const int32_t lim = std::max(t >> 2, 100);
  if (-d < lim) return e;
  for (int32_t round = 0; round < 10; ++round) {
    lower_steps(q, steps_per_bits(q, -d));
    estimate_band_max(q);
    e = estimate_bits(q);
    d = e - t;
    if (-d < lim || all_steps_zero(q)) break;
  }
  return e;
}

int32_t fit_bits_adjusted(QuantizerState& q) {
  float tf = static_cast<float>(q.scratch.bit_target) +
             (q.scratch.granule_nmr - q.history.avg_nmr) * q.scratch.line_quarter * 0.5f;
  // Clamping before the conversion gives the same target as truncating first
  // and keeps non-finite values out of the conversion.
  if (!(tf <= static_cast<float>(q.scratch.high_target)))
    tf = static_cast<float>(q.scratch.high_target);
  int32_t t = static_cast<int32_t>(std::max(tf, static_cast<float>(q.scratch.low_target)));
  t = std::min(t, q.scratch.high_target);
  t = std::max(t, q.scratch.low_target);
  return fit_bits(q, t);
}

int32_t equalize_nmr(QuantizerState& q, BandModel band_model) {
  float sum = 0.0f;
  int32_t count = 0;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      if (q.history.step[c][sfb] > 0 && q.history.step[c][sfb] < q.scratch.zero_step[c][sfb]) {
        sum += q.scratch.noise_db[c][sfb] - q.scratch.allowed_db[c][sfb];
        ++count;
      }
    }
  }
  if (count <= 1) return 0;
  q.scratch.granule_nmr = sum / static_cast<float>(count);
  // The fast model goes to the stream's kernel (which inlines it into the
  // search); any other model through the slot.
  return band_model == noise_fast_band ? q.setup.kernels->equalize_fast_bands(q)
                                       : equalize_bands(q, band_model);
}

int32_t equalize_fast_bands_scalar(QuantizerState& q) {
  return equalize_bands(q, noise_fast_band_inline);
}

#if defined(__SSE2__)
int32_t equalize_fast_bands_sse2(QuantizerState& q) {
  int32_t largest = 0;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    const int32_t n = q.scratch.call_nsfb[c];
    int32_t sfb = 0;
    for (; sfb + 4 <= n; sfb += 4) largest = std::max(largest, equalize_fast4(q, c, sfb));
    for (; sfb < n; ++sfb) {
      largest = std::max(largest, equalize_band(q, noise_fast_band_inline, c, sfb));
    }
  }
  return largest;
}
#endif

int32_t derive_scalefactors(QuantizerState& q) {
  int32_t r = 999;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    const int32_t n = q.scratch.call_nsfb[c];
    auto& sf = q.scratch.scalefactors[c];
    int32_t a = -1;
    for (int32_t sfb = 0; sfb < n; ++sfb) {
      if (q.scratch.band_max[c][sfb] > 0) a = std::max(a, q.history.step[c][sfb]);
    }
    if (a < 0) {
      int32_t largest_zero = -1;
      for (int32_t sfb = 0; sfb < n; ++sfb) {
        sf[sfb] = 0;
        q.history.step[c][sfb] = q.scratch.zero_step[c][sfb];
        largest_zero = std::max(largest_zero, q.scratch.zero_step[c][sfb]);
      }
      q.scratch.base_step[c] = largest_zero;
      q.scratch.preflag[c] = 0;
      q.scratch.scalefac_scale[c] = 0;
      r = std::min(r, 100);
      continue;
    }
    for (int32_t sfb = 0; sfb < n; ++sfb)
      sf[sfb] = q.scratch.band_max[c][sfb] > 0 ? a - q.history.step[c][sfb] : 0;
    q.setup.scalefactor_range(q, c);
    const int32_t mask = q.scratch.scalefac_scale[c] ? ~3 : ~1;
    for (int32_t sfb = 0; sfb < n; ++sfb) {
      sf[sfb] &= mask;
      q.history.step[c][sfb] = std::min(a - sf[sfb], q.scratch.zero_step[c][sfb]);
    }
    q.scratch.base_step[c] = a;
    r = std::min(r, a);
  }
  return r;
}

void scalefactor_range_mpeg1(QuantizerState& q, int32_t c) {
  const int32_t n = q.scratch.call_nsfb[c];
  const int32_t nl = std::min(n, 11);
  auto& s = q.scratch.scalefactors[c];
  int32_t scale = 0;
  for (int32_t sfb = 0; sfb < nl; ++sfb) scale |= s[sfb] > 31;
  for (int32_t sfb = 11; sfb < n; ++sfb) scale |= s[sfb] > PRE_LIMIT_0[sfb];
  const int32_t pre_above = scale ? 31 : 15;
  const int32_t pre_shift = scale ? 2 : 1;
  int32_t pre = 0;
  for (int32_t sfb = 11; sfb < n; ++sfb) pre |= s[sfb] > pre_above;
  for (int32_t sfb = 11; sfb < n && pre; ++sfb) {
    if ((s[sfb] >> pre_shift) < PRETAB[sfb]) pre = 0;
  }
  const int32_t low_limit = scale ? 63 : 31;
  for (int32_t sfb = 0; sfb < nl; ++sfb) s[sfb] = std::min(s[sfb], low_limit);
  for (int32_t sfb = 11; sfb < n; ++sfb) {
    const int32_t limit = pre ? (scale ? PRE_LIMIT_1[sfb] : PRE_LIMIT_0[sfb]) : (scale ? 31 : 15);
    s[sfb] = std::min(s[sfb], limit);
  }
  q.scratch.scalefac_scale[c] = scale;
  q.scratch.preflag[c] = pre;
}

void scalefactor_range_mpeg2(QuantizerState& q, int32_t c) {
  const int32_t n = q.scratch.call_nsfb[c];
  const int32_t nl = std::min(n, 11);
  auto& s = q.scratch.scalefactors[c];
  int32_t scale = 0;
  for (int32_t sfb = 0; sfb < nl; ++sfb) scale |= s[sfb] > 31;
  for (int32_t sfb = 11; sfb < n; ++sfb) scale |= s[sfb] > 15;
  const int32_t low_limit = scale ? 63 : 31;
  const int32_t high_limit = scale ? 31 : 15;
  for (int32_t sfb = 0; sfb < nl; ++sfb) s[sfb] = std::min(s[sfb], low_limit);
  for (int32_t sfb = 11; sfb < n; ++sfb) s[sfb] = std::min(s[sfb], high_limit);
  q.scratch.scalefac_scale[c] = scale;
  q.scratch.preflag[c] = 0;
}

void finalize_scalefactors(QuantizerState& q, ScalefactorRecord* records) {
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    const int32_t n = q.scratch.call_nsfb[c];
    auto& sf = q.scratch.scalefactors[c];
    const int32_t shift = q.scratch.scalefac_scale[c] ? 2 : 1;
    for (int32_t sfb = 0; sfb < n; ++sfb) sf[sfb] >>= shift;
    if (q.scratch.preflag[c] && n > 11) {
      // A band quantized to zero may hold 0 here; it stays 0 rather than
      // going negative (its value does not matter to the decoder).
      for (int32_t sfb = 11; sfb < n; ++sfb) sf[sfb] = std::max(sf[sfb] - PRETAB[sfb], 0);
    }
    if (q.setup.joint_on && c == 1) {
      for (int32_t sfb = q.setup.nsfb[1] - 1; sfb >= 0 && q.scratch.band_max[1][sfb] == 0; --sfb) {
        sf[sfb] = q.setup.illegal_is_pos;
      }
    }
    std::copy_n(sf.begin(), LONG_BANDS, records[c].long_sf.begin());
  }
}

}  // namespace velqa::layer3
