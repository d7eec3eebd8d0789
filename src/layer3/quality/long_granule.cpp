// Quality coder, one channel of one granule: the steps at the allowed noise,
// the scalefactors that realise a set of steps, the quantization and the
// exact bit count.
#include "layer3/quality/long_granule.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#include "layer3/granule_analysis.h"
#include "layer3/huffman.h"
#include "layer3/quality/step_spread.h"
#include "layer3/quality/steps.h"
#include "layer3/quality/tuning.h"
#include "layer3/rate_control.h"

namespace velqa::layer3 {
namespace {

// Noise power rises about 1.13 dB per step once magnitudes are large
// (step 2^(1/4), noise of the 4/3 power law ~ amplitude^1.5): in log2 units
// of power, 0.375 per step.
constexpr float LOG2_NOISE_PER_STEP = 0.375f;
// Noise of a band of large magnitudes: NOISE_SCALE * amplitude(s)^1.5 *
// sum sqrt|x| (uniform error over (4/3) x^(1/3) wide cells).
constexpr float NOISE_SCALE = 0.148f;
constexpr int32_t pretab_of(int32_t b) { return b < 21 ? PRETAB[static_cast<size_t>(b)] : 0; }
constexpr int32_t NO_STEP_CAP = 1 << 20;  // cap_step of a band the offset may coarsen freely
// step0 of a band with no signal: above every zero step at any offset, so
// it is never coded.
constexpr int32_t NEVER_CODED_STEP = 1000;
// From this magnitude at a band's peak the noise model holds; below it the
// step is corrected by exact noise sums, at most so many times.
constexpr int32_t MODEL_MAGNITUDE = 12;
constexpr int32_t EXACT_ROUNDS = 3;
// Bounds of the global gain candidates before any band is seen.
constexpr int32_t NO_GAIN_BOUND = 100000;
// The steps the long coder searches reach at most.
constexpr int32_t LONG_HIGHEST_STEP = 383;

// Largest of x[0, n) and 0 in four interleaved running maxima (the same
// value as one running maximum: comparisons lose nothing, and a NaN never
// wins one), so four chains run in parallel.
inline float lane_peak(const float* x, int32_t n) {
  const auto larger = [](float a, float b) { return a > b ? a : b; };
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 = larger(x[i], a0);
    a1 = larger(x[i + 1], a1);
    a2 = larger(x[i + 2], a2);
    a3 = larger(x[i + 3], a3);
  }
  float peak = larger(larger(a0, a1), larger(a2, a3));
  for (; i < n; ++i) peak = larger(x[i], peak);
  return peak;
}

// Noise energy of lines [start, start + width) at step s (exact).
float band_noise(const QualityState& q, const QualityChannel& ch, int32_t start, int32_t width,
                 int32_t s) {
  const StepTables& t = *q.tables;
  return q.band_noise(ch.xr.data() + start, ch.xr34.data() + start, width, step_inv34(t, s),
                      step_amplitude(t, s), t.pow43);
}

// The steps at which a band's peak reaches the largest magnitude and
// quantizes to zero (bounds 8206.5946 and 0.5946) lie (16/3) log2(13802) =
// 73.26 steps apart: the former is the zero step less 73 or 74.
constexpr int32_t FIT_SPAN_STEPS = 74;

// smallest_fitting_step from a guess g: the answer mostly lies at g or
// g + 1, read from three probes without a branch (the walk's loop exits are
// unpredictable); elsewhere the walk finds it (the answer does not depend
// on the guess).
int32_t fitting_step_near(const StepTables& t, float peak34, float bound, int32_t lowest,
                          int32_t highest, int32_t guess) {
  const int32_t g = std::clamp(guess, lowest, highest);
  if (g > lowest && g < highest) {
    // Steps that do not fit come first (finer steps only raise magnitudes).
    const int32_t misses = static_cast<int32_t>(!peak_fits(t, peak34, bound, g - 1)) +
                           static_cast<int32_t>(!peak_fits(t, peak34, bound, g)) +
                           static_cast<int32_t>(!peak_fits(t, peak34, bound, g + 1));
    if (misses > 0 && misses < 3) return g - 1 + misses;
  }
  return smallest_fitting_step(t, peak34, bound, lowest, highest, g);
}

// Smallest step at which `peak34` quantizes to zero.
// The guess: the power law's step, truncated (below zero one step off
// the floor, which the probes absorb).
int32_t zero_step_of(const StepTables& t, float peak34) {
  constexpr float bound = 1.0f;
  const float guess = static_cast<float>(STEP_ORIGIN) +
                      (16.0f / 3.0f) * rough_log2(peak34 / (bound - QUANT_ROUNDING));
  return fitting_step_near(t, peak34, bound, FIRST_TABLE_STEP, LONG_HIGHEST_STEP,
                           static_cast<int32_t>(guess));
}

// Smallest step whose magnitudes fit the Huffman tables, at most the zero
// step, searched from FIT_SPAN_STEPS below it.
int32_t min_step_below(const StepTables& t, float peak34, int32_t zero) {
  return fitting_step_near(t, peak34, CODABLE_BOUND, FIRST_TABLE_STEP, zero, zero - FIT_SPAN_STEPS);
}

// The step whose noise meets the allowed noise of band b comes from the
// model, then up to three exact corrections downwards (step_exactly). The
// model's step, computed without a branch (both cases, then the one that
// holds; every value stays finite), and whether the exact check follows.
// `root` is the band's root sum (unused where the band may stay empty).
struct ModelStep {
  int32_t step;
  bool check;
};
ModelStep step_by_model(const StepTables& t, const QualityChannel& ch, float root, int32_t b) {
  const float a = ch.allowed[b];
  const float e = ch.energy[b];
  // The band may stay empty (a >= e); below its zero step it starts to be
  // coded once the offset asks for noise under the band's own energy.
  const int32_t empty =
      ch.zero_step[b] + static_cast<int32_t>(rough_log2(a / e) / LOG2_NOISE_PER_STEP);
  // NOISE_SCALE * root * 2^(0.375 (s - STEP_ORIGIN)) = a.
  const int32_t model = std::clamp(
      static_cast<int32_t>(static_cast<float>(STEP_ORIGIN) +
                           rough_log2(a / (NOISE_SCALE * root + 1e-30f)) / LOG2_NOISE_PER_STEP),
      ch.min_step[b], ch.zero_step[b]);
  // With large magnitudes the model holds; small ones are checked exactly.
  const bool small = quantize_line(ch.peak34[b], step_inv34(t, model)) < MODEL_MAGNITUDE;
  return a >= e ? ModelStep{empty, false} : ModelStep{model, small};
}

// The exact corrections of a model step s of band b.
int32_t step_exactly(const QualityState& q, const QualityChannel& ch, int32_t start, int32_t width,
                     int32_t b, int32_t s) {
  const float a = ch.allowed[b];
  for (int32_t round = 0; round < EXACT_ROUNDS && s > ch.min_step[b]; ++round) {
    const float n = band_noise(q, ch, start, width, s);
    if (n <= a) break;
    const int32_t down =
        std::max(1, static_cast<int32_t>(rough_log2(n / a) / LOG2_NOISE_PER_STEP + 0.5f));
    s = std::max(s - down, ch.min_step[b]);
  }
  return s;
}

// Scalefactors for global gain gg under multiplier m (2 or 4 steps per
// unit) and preflag pre; returns the waste (lines x steps finer than asked,
// coarser steps weighted 4x), or -1 when the choice cannot be realised.
// Band 21 has no scalefactor: it is coded at gg.
template <int32_t M>
int64_t try_scalefactors_m(const QualityState& q, QualityChannel& ch,
                           const std::array<int32_t, QUALITY_BANDS>& want, int32_t pre, int32_t gg,
                           bool apply) {
  constexpr int32_t SCALE = M == 4 ? 1 : 0;
  int64_t waste = 0;
  for (int32_t b = 0; b < ch.bands; ++b) {
    if (!ch.result.coded[b]) {
      if (apply) ch.result.sf[b] = 0;
      continue;
    }
    const int32_t shift = pre * pretab_of(b);
    const int32_t need = gg - want[b];
    // ceil(need / M): the arithmetic shift floors.
    const int32_t field = scalefactor_field_max(false, q.id, false, b);
    int32_t sf = std::clamp(scalefactor_units(need, SCALE) - shift, 0, field);
    int32_t e = gg - M * (sf + shift);
    while (e < ch.min_step[b] && sf > 0) {
      --sf;
      e += M;
    }
    if (e < ch.min_step[b]) return -1;
    const int32_t d = want[b] - e;
    waste +=
        static_cast<int64_t>(q.band_width[b]) * (d >= 0 ? d : -QUALITY_TUNING.coarse_penalty * d);
    if (apply) {
      ch.result.sf[b] = sf;
      ch.result.step[b] = e;
    }
  }
  return waste;
}

int64_t try_scalefactors(const QualityState& q, QualityChannel& ch,
                         const std::array<int32_t, QUALITY_BANDS>& want, int32_t m, int32_t pre,
                         int32_t gg, bool apply) {
  return m == 4 ? try_scalefactors_m<4>(q, ch, want, pre, gg, apply)
                : try_scalefactors_m<2>(q, ch, want, pre, gg, apply);
}

struct SfChoice {
  int32_t m = 4;
  int32_t pre = 0;
  int32_t gg = 0;
  int64_t waste = -1;
  int32_t pick = 0;      // which gain candidate (0 top, 1 between, 2 cap)
  bool applied = false;  // its scalefactors and steps already in the result
};

// Global gain candidates of (m, pre): the coarsest step asked for, the gain
// at which every band with a scalefactor reaches its step, and between.
// With `only` the one candidate is tried and applied at once (a choice that
// cannot be realised leaves partial fields that the final choice's
// application overwrites: it writes every band's scalefactor and every coded
// band's step).
void try_gains(const QualityState& q, QualityChannel& ch,
               const std::array<int32_t, QUALITY_BANDS>& want, int32_t m, int32_t pre, int32_t only,
               SfChoice& best) {
  int32_t top = -NO_GAIN_BOUND, cap = NO_GAIN_BOUND, low = -NO_GAIN_BOUND;
  for (int32_t b = 0; b < ch.bands; ++b) {
    if (!ch.result.coded[b]) continue;
    const int32_t shift = m * pre * pretab_of(b);
    top = std::max(top, want[b]);
    if (b < LONG_BANDS)
      cap = std::min(cap, want[b] + m * scalefactor_field_max(false, q.id, false, b) + shift);
    low = std::max(low, ch.min_step[b] + shift);
  }
  cap = std::min(cap, top);
  const std::array<int32_t, 3> gains = {top, (top + cap) / 2, cap};
  for (int32_t k = 0; k < 3; ++k) {
    if (only >= 0 && k != only) continue;
    const int32_t gg = std::clamp(std::max(gains[static_cast<size_t>(k)], low), 0, MAX_GLOBAL_GAIN);
    const bool single = only >= 0;
    const int64_t w = try_scalefactors(q, ch, want, m, pre, gg, single);
    if (w >= 0 && (best.waste < 0 || w < best.waste)) best = {m, pre, gg, w, k, single};
    if (cap == top) break;
  }
}

// Field lengths of the MPEG-2 intensity form of the second channel's
// scalefactors (as its writer chooses them).
std::array<int32_t, 3> intensity_slen(const QualityChannel& ch) {
  ScalefactorRecord r{};
  std::copy_n(ch.result.sf.begin(), LONG_BANDS, r.long_sf.begin());
  return intensity_slen_mpeg2(r, ch.is_band);
}

int32_t part2_bits(const QualityState& q, const QualityChannel& ch) {
  const auto group = [&](int32_t first, int32_t last) {
    int32_t v = 0;
    for (int32_t b = first; b <= last; ++b) v = std::max(v, ch.result.sf[b]);
    return v;
  };
  if (q.id == 1) {
    const int32_t i = bits_needed(group(0, 10), 4);
    const int32_t j = bits_needed(group(11, 20), 3);
    const auto& slen = SLEN_TABLE[static_cast<size_t>(
        COMPRESS_CHOICE[static_cast<size_t>(i)][static_cast<size_t>(j)])];
    return 11 * slen[0] + 10 * slen[1];
  }
  if (ch.is_band < ch.bands) {
    const std::array<int32_t, 3> slen = intensity_slen(ch);
    return 7 * (slen[0] + slen[1] + slen[2]);
  }
  return 6 * bits_needed(group(0, 5), 4) + 5 * bits_needed(group(6, 10), 4) +
         5 * bits_needed(group(11, 15), 3) + 5 * bits_needed(group(16, 20), 3);
}

// Second channel of an intensity frame: bands above its last coded band and
// below the intensity bound carry the illegal position 7 (decoded as plain
// stereo, here zeros); bands from the bound on carry their positions.
//
// MPEG-2: decoders take every band above the last non-zero line as
// intensity coded, and common ones do not honour the illegal position, so
// the bands from the bound on carry their positions and, when the band
// below the bound is empty, its first line carries a magnitude 1 at the
// lowest level its field allows (mark_band; -1: none).
void apply_intensity_positions(const QualityState& q, QualityChannel& ch) {
  ch.mark_band = -1;
  if (ch.is_band >= ch.bands) return;
  int32_t last = -1;
  for (int32_t b = 0; b < ch.bands; ++b)
    if (ch.result.coded[b]) last = b;
  if (q.id == 0) {
    for (int32_t b = ch.is_band; b < LONG_BANDS; ++b) ch.result.sf[b] = ch.is_pos[b];
    if (last >= ch.is_band - 1) return;
    const int32_t top = ch.is_band - 1;
    ch.mark_band = top;
    ch.result.sf[top] = scalefactor_field_max(false, 0, false, top);
    return;
  }
  for (int32_t b = last + 1; b < std::min(ch.is_band, 21); ++b) ch.result.sf[b] = 7;
  for (int32_t b = std::max(ch.is_band, last + 1); b < 21; ++b) ch.result.sf[b] = ch.is_pos[b];
}

// Band 21 has no scalefactor: it is coded at the global gain, mostly far
// coarser than the model asks, so most of its lines quantize to zero and the
// top of the spectrum loses its energy (a duller sound). Its largest zeros
// are raised to magnitude 1 until the decoded energy comes nearest the
// band's own.
void keep_top_band_energy(const QualityState& q, QualityChannel& ch, int32_t b) {
  const StepTables& t = *q.tables;
  const int32_t start = q.band_start[b], w = q.band_width[b];
  const float amp = step_amplitude(t, ch.result.step[b]);
  std::array<int32_t, GRANULE_LINES> zeros;
  int32_t n = 0;
  const float original = ch.top_energy;
  float decoded = 0.0f;
  // Lines from the cutoff on are zeros (magnitude 0, nothing to list): they
  // would add nothing.
  for (int32_t i = start; i < std::min(start + w, q.granule_cutoff_line); ++i) {
    const float y = t.pow43[static_cast<size_t>(ch.result.ix[i])] * amp;
    decoded += y * y;
    // Listed without a branch (whether a line quantized to zero is unpredictable).
    zeros[static_cast<size_t>(n)] = i;
    n += ch.result.ix[i] == 0 && ch.xr34[i] > 0.0f ? 1 : 0;
  }
  const float one = amp * amp;  // energy a magnitude 1 adds
  const float missing = std::ceil((original - decoded) / one - 0.5f);
  if (n == 0 || !(missing >= 1.0f)) return;
  const int32_t k = missing < static_cast<float>(n) ? static_cast<int32_t>(missing) : n;
  // The k largest zero lines (ties to the lower line: a unique choice).
  const auto larger = [&](int32_t x, int32_t y) {
    return ch.xr34[x] > ch.xr34[y] || (ch.xr34[x] == ch.xr34[y] && x < y);
  };
  std::nth_element(zeros.begin(), zeros.begin() + (k - 1), zeros.begin() + n, larger);
  for (int32_t j = 0; j < k; ++j) ch.result.ix[zeros[static_cast<size_t>(j)]] = 1;
}

void quantize_channel(const QualityState& q, QualityChannel& ch) {
  const StepTables& t = *q.tables;
  for (int32_t b = 0; b < ch.bands; ++b) {
    int32_t* out = ch.result.ix.data() + q.band_start[b];
    const int32_t w = q.band_width[b];
    if (!ch.result.coded[b]) {
      std::fill(out, out + w, 0);
      continue;
    }
    const float inv = step_inv34(t, ch.result.step[b]);
    quantize_lines(ch.xr34.data() + q.band_start[b], out, w, inv);
    if (b == QUALITY_BANDS - 1) keep_top_band_energy(q, ch, b);
  }
  if (ch.mark_band >= 0) ch.result.ix[q.band_start[ch.mark_band]] = 1;
}

// Huffman bits from each band's largest magnitude (the reference coder's
// per-line cost table), without quantizing.
int32_t estimate_huffman(const QualityState& q, const QualityChannel& ch) {
  const QuantizerTables& t = quantizer_tables();
  int32_t sum = 0;
  for (int32_t b = 0; b < ch.bands; ++b) {
    if (!ch.result.coded[b]) continue;
    const int32_t m = quantize_line(ch.peak34[b], step_inv34(*q.tables, ch.result.step[b]));
    sum += q.band_width[b] * bit_cost(t, m);
  }
  return sum >> 4;
}

}  // namespace

void quality_prepare(const QualityState& q, QualityChannel& ch) {
  const StepTables& t = *q.tables;
  take_magnitudes(ch.xr.data(), ch.signs, ch.xr34.data(), q.pow34);
  // Band 21's energy for keep_top_band_energy (the same sum as there, once
  // per granule instead of once per evaluation); first, so that its chain
  // of additions overlaps the passes below.
  ch.top_energy = 0.0f;
  if (ch.bands == QUALITY_BANDS) {
    constexpr int32_t top = QUALITY_BANDS - 1;
    for (int32_t i = q.band_start[top];
         i < std::min(q.band_start[top] + q.band_width[top], q.granule_cutoff_line); ++i)
      ch.top_energy += ch.xr[i] * ch.xr[i];
  }
  // Band by band, in passes: the bands are independent, and a pass of short
  // dependency chains (logarithms, divisions, table probes) lets the bands
  // overlap.
  for (int32_t b = 0; b < ch.bands; ++b) {
    ch.cap_step[b] = NO_STEP_CAP;
    ch.peak34[b] = lane_peak(ch.xr34.data() + q.band_start[b], q.band_width[b]);
  }
  for (int32_t b = 0; b < ch.bands; ++b) {
    const float peak = ch.peak34[b];
    if (peak <= 0.0f) {
      ch.zero_step[b] = ch.min_step[b] = FIRST_TABLE_STEP + 1;
      ch.step0[b] = NEVER_CODED_STEP;
      continue;
    }
    ch.zero_step[b] = zero_step_of(t, peak);
    ch.min_step[b] = min_step_below(t, peak, ch.zero_step[b]);
  }
  // The steps at the allowed noise: the root sums, the model's steps, then
  // the exact checks of the bands that need them.
  std::array<float, QUALITY_BANDS> root{};
  for (int32_t b = 0; b < ch.bands; ++b)
    root[b] = q.root_sum(ch.xr.data() + q.band_start[b], q.band_width[b]);
  std::array<uint8_t, QUALITY_BANDS> check{};
  for (int32_t b = 0; b < ch.bands; ++b) {
    if (ch.peak34[b] <= 0.0f) continue;
    const ModelStep m = step_by_model(t, ch, root[b], b);
    ch.step0[b] = m.step;
    check[b] = m.check ? 1 : 0;
  }
  for (int32_t b = 0; b < ch.bands; ++b) {
    if (check[b])
      ch.step0[b] = step_exactly(q, ch, q.band_start[b], q.band_width[b], b, ch.step0[b]);
    if (ch.peak34[b] > 0.0f && ch.kept_side[b] && q.hold_side_image) ch.cap_step[b] = ch.step0[b];
  }
  // Steps towards their mean over the bands coded at the allowed noise;
  // bands left empty there move too (weak ones may be coded now, or later).
  spread_steps(
      ch.step0.data(), ch.bands, [&](int32_t b) { return q.band_width[b]; },
      [&](int32_t b) { return ch.step0[b] < ch.zero_step[b]; },
      [&](int32_t b) { return ch.peak34[b] > 0.0f; });
  std::fill(ch.result.ix.begin(), ch.result.ix.end(), 0);
  ch.scale_chosen = false;
}

int32_t quality_evaluate(const QualityState& q, QualityChannel& ch, int32_t lambda, bool exact) {
  std::array<int32_t, QUALITY_BANDS> want{};
  bool any = false;
  for (int32_t b = 0; b < ch.bands; ++b) {
    const int32_t step = std::min(ch.step0[b] + lambda, ch.cap_step[b]);
    want[b] = std::max(step, ch.min_step[b]);
    ch.result.coded[b] = want[b] < ch.zero_step[b] ? 1 : 0;
    any |= ch.result.coded[b] != 0;
  }
  ch.result.lambda = lambda;
  if (!any) {
    ch.result.sf.fill(0);
    std::fill(ch.result.ix.begin(), ch.result.ix.end(), 0);
    ch.result.global_gain = 0;
    ch.result.scalefac_scale = ch.result.preflag = 0;
    apply_intensity_positions(q, ch);
    if (ch.mark_band >= 0) ch.result.ix[q.band_start[ch.mark_band]] = 1;
    ch.result.part2_bits = part2_bits(q, ch);
    ch.result.huffman_bits = quality_huffman(q, ch);
    return ch.result.part2_bits;
  }
  SfChoice best;
  if (!exact || ch.scale_chosen) {
    // Only the granule's first exact evaluation weighs every scalefac_scale
    // and preflag; the others keep the last choice.
    try_gains(q, ch, want, ch.result.scalefac_scale ? 4 : 2, ch.result.preflag,
              exact ? -1 : ch.result.gain_pick, best);
  }
  ch.scale_chosen = ch.scale_chosen || exact;
  if (best.waste < 0) {
    for (int32_t m = 2; m <= 4; m += 2) {
      for (int32_t pre = 0; pre <= (q.id == 1 ? 1 : 0); ++pre)
        try_gains(q, ch, want, m, pre, -1, best);
    }
  }
  if (best.waste < 0) best = {4, 0, MAX_GLOBAL_GAIN, 0};
  if (!best.applied) try_scalefactors(q, ch, want, best.m, best.pre, best.gg, true);
  ch.result.global_gain = best.gg;
  ch.result.scalefac_scale = best.m == 4 ? 1 : 0;
  if (exact) ch.result.gain_pick = best.pick;
  ch.result.preflag = best.pre;
  apply_intensity_positions(q, ch);
  ch.result.part2_bits = part2_bits(q, ch);
  if (!exact) return ch.result.part2_bits + estimate_huffman(q, ch);
  quantize_channel(q, ch);
  ch.result.huffman_bits = quality_huffman(q, ch);
  return ch.result.part2_bits + ch.result.huffman_bits;
}

}  // namespace velqa::layer3
