#include "layer3/quality/switched_granule.h"

#include <algorithm>
#include <cmath>

#include "layer3/granule_analysis.h"
#include "layer3/quality/step_spread.h"

namespace velqa::layer3 {
namespace {

// Step indices of the coder run from STEP_LOW; global_gain is step + 142.
constexpr int32_t STEP_LOW = -256;
constexpr int32_t SHORT_STEP_COUNT = 512;
constexpr int32_t NO_TARGET = 100000;  // band quantizes to nothing at any step that matters
constexpr int32_t MARKER = 999;        // illegal intensity position (MPEG-2 writers resolve it)
// uniform_short_targets: short bands 0 and 1 (0-920 Hz at 44.1 kHz) are coded
// 8 and 4 steps finer than the rest (about 9-12 and 3-6 dB less noise).
// Their 8 lines span about 8 critical bands, where a line above them spans
// a fraction of one, so noise spread evenly over them lands in bands where
// the signal is weak (a bass note fills one line). Castanets, PEAQ steps
// above threshold: 192 kbit/s 294 -> 167 (the two lowest ear-band groups
// 125 -> 17), 128 kbit/s 3010 -> 2599, 96 kbit/s 8565 -> 7829; ODG 160
// -0.145 -> -0.132, 192 -0.055 -> -0.027, but 64 kbit/s -1.517 -> -1.549.
constexpr std::array<int32_t, 2> SHORT_LOW_BAND_STEPS = {8, 4};

struct StepTables {
  std::array<float, SHORT_STEP_COUNT> inv34;  // 2^(-3 (k - 8) / 16)
  std::array<float, SHORT_STEP_COUNT> size;   // 2^((k - 8) / 4): reconstruction step
  const float* pow43;                         // q^(4/3), the quantizer's table
};

const StepTables& step_tables() {
  static const StepTables t = [] {
    StepTables s{};
    for (int32_t i = 0; i < SHORT_STEP_COUNT; ++i) {
      const double k = static_cast<double>(i + STEP_LOW);
      s.inv34[i] = static_cast<float>(std::exp2(-3.0 * (k - 8.0) / 16.0));
      s.size[i] = static_cast<float>(std::exp2((k - 8.0) / 4.0));
    }
    s.pow43 = quantizer_tables().POW43.data();
    return s;
  }();
  return t;
}

inline int32_t step_slot(int32_t k) { return std::clamp(k - STEP_LOW, 0, SHORT_STEP_COUNT - 1); }

// Squared error of the band's lines quantized at step k.
float band_noise(const StepTables& t, const SwitchedChannel& ch, const SwitchedBand& b, int32_t k) {
  const float inv = t.inv34[step_slot(k)];
  const float size = t.size[step_slot(k)];
  float noise = 0.0f;
  for (int32_t i = b.first; i < b.first + b.width; ++i) {
    const float d = ch.xr[i] - t.pow43[quantize_line(ch.xr34[i], inv)] * size;
    noise += d * d;
  }
  return noise;
}

// Finest step at which a band whose largest |x|^(3/4) is peak34 still
// quantizes within the Huffman tables' range (finer steps would clip its
// loudest lines); -NO_TARGET for an empty band.
int32_t finest_fitting_step(const StepTables& t, float peak34) {
  if (peak34 <= 0.0f) return -NO_TARGET;
  constexpr float bound = static_cast<float>(MAX_CODABLE_MAGNITUDE + 1);
  const auto fits = [&](int32_t k) {
    return peak34 * t.inv34[step_slot(k)] + QUANT_ROUNDING < bound;
  };
  // From peak34 2^(-3 (k - 8) / 16) = bound, then exact steps either way.
  const float guess = 8.0f + (16.0f / 3.0f) * std::log2(peak34 / (bound - QUANT_ROUNDING));
  int32_t k = std::clamp(static_cast<int32_t>(std::floor(guess)), STEP_LOW, MAX_STEP);
  while (k > STEP_LOW && fits(k - 1)) --k;
  while (k < MAX_STEP && !fits(k)) ++k;
  return k;
}

// Coarsest step whose noise stays within the band's allowed noise, never
// finer than the band's fit_step (NO_TARGET when the band may be dropped
// entirely).
int32_t target_step(const StepTables& t, const SwitchedChannel& ch, const SwitchedBand& b,
                    int32_t band, float energy, float allowed) {
  if (energy <= allowed || b.width == 0) return NO_TARGET;
  int32_t lo = std::min(ch.fit_step[band], MAX_STEP);  // the finest codable step
  int32_t hi = MAX_STEP;
  if (band_noise(t, ch, b, hi) <= allowed) return hi;
  while (hi - lo > 1) {
    const int32_t mid = (lo + hi) / 2;
    if (band_noise(t, ch, b, mid) <= allowed) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Largest scalefactor a band may carry (its field width), by layout and version.
int32_t scalefactor_cap(const SwitchedCoder& sc, int32_t sfb, bool intensity) {
  if (sc.block_type == kShortBlock) {
    if (sfb >= SHORT_SF_BANDS) return 0;
    if (sc.id == 1) return sfb < 6 ? 15 : 7;
    if (intensity) return 15;
    return sfb < 6 ? 15 : 7;
  }
  if (sfb >= LONG_BANDS) return 0;
  if (sc.id == 1) return sfb < 11 ? 15 : 7;
  if (intensity) return sfb < 14 ? 15 : 7;
  return sfb < 11 ? 15 : 7;
}

void build_layout(SwitchedCoder& sc, int32_t block_type) {
  sc.block_type = block_type;
  int32_t n = 0;
  if (block_type == kShortBlock) {
    const ShortBandTables& b = sc.short_bands;
    for (int32_t sfb = 0; sfb < SHORT_BANDS; ++sfb) {
      for (int32_t w = 0; w < 3; ++w) {
        sc.bands[n++] = {short_coded_index(b, sfb, w, 0), b.width[sfb], sfb, w};
      }
    }
  } else {
    for (int32_t sfb = 0; sfb < sc.long_nsfb; ++sfb) {
      sc.bands[n++] = {sc.long_bands.band_start[sfb], sc.long_bands.band_width[sfb], sfb, 0};
    }
    // Band 21 (no scalefactor: at the global step) when lines reach it.
    const int32_t top = sc.long_bands.band_start[LONG_BANDS];
    if (sc.coded_lines > top) sc.bands[n++] = {top, GRANULE_LINES - top, LONG_BANDS, 0};
  }
  sc.band_count = n;
}

// Target steps from the allowed noise in ch.allowed, spread towards their mean.
void targets_from_allowed(const SwitchedCoder& sc, SwitchedChannel& ch,
                          const std::array<float, 40>& energy) {
  const StepTables& t = step_tables();
  for (int32_t i = 0; i < sc.band_count; ++i)
    ch.target_step[i] = target_step(t, ch, sc.bands[i], i, energy[i], ch.allowed[i]);
  const auto has_target = [&](int32_t i) { return ch.target_step[i] != NO_TARGET; };
  spread_steps(
      ch.target_step.data(), sc.band_count, [&](int32_t i) { return sc.bands[i].width; },
      has_target, has_target);
}

// Magnitudes, signs and |x|^(3/4) in coding order, the bands' finest
// fitting steps, and their target steps: start and stop blocks from the
// allowed noise (the band's mask ratio times its energy), short blocks by the
// coder's rule.
void prepare_channel(SwitchedCoder& sc, SwitchedChannel& ch, const ChannelSpectrum& spectrum,
                     const std::array<float, LONG_BANDS>& ratio) {
  if (sc.block_type == kShortBlock) {
    reorder_short_lines(sc.short_bands, spectrum.data(), ch.xr.data());
  } else {
    std::copy(spectrum.begin(), spectrum.end(), ch.xr.begin());
  }
  for (int32_t i = 0; i < GRANULE_LINES; ++i) {
    ch.signs[i] = ch.xr[i] < 0.0f ? 1 : 0;
    ch.xr[i] = std::fabs(ch.xr[i]);
  }
  pow34(ch.xr.data(), ch.xr34.data(), GRANULE_LINES);
  std::array<float, 40> energy{};
  const StepTables& t = step_tables();
  for (int32_t i = 0; i < sc.band_count; ++i) {
    const SwitchedBand& b = sc.bands[i];
    float e = 0.0f, peak = 0.0f;
    for (int32_t l = b.first; l < b.first + b.width; ++l) {
      e += ch.xr[l] * ch.xr[l];
      peak = std::max(peak, ch.xr34[l]);
    }
    energy[i] = e;
    ch.fit_step[i] = finest_fitting_step(t, peak);
  }
  if (sc.block_type == kShortBlock) {
    sc.short_targets(sc, ch, energy, ratio);
    return;
  }
  for (int32_t i = 0; i < sc.band_count; ++i)
    ch.allowed[i] = ratio[std::min(sc.bands[i].sfb, LONG_BANDS - 1)] * energy[i];
  targets_from_allowed(sc, ch, energy);
}

// Global step, subblock gains, scalefactor scale and per-band offsets from
// the target steps: every band at its target or finer, within the fields.
void assign_offsets(const SwitchedCoder& sc, SwitchedChannel& ch) {
  int32_t top = -NO_TARGET;
  for (int32_t i = 0; i < sc.band_count; ++i) {
    if (ch.target_step[i] != NO_TARGET) top = std::max(top, ch.target_step[i]);
  }
  ch.subblock_gain = {0, 0, 0};
  ch.scalefac_scale = 0;
  ch.offset.fill(0);
  ch.empty = top == -NO_TARGET;
  if (ch.empty) {
    ch.global_step = 0;
    return;
  }
  ch.global_step = top;
  for (int32_t scale = 0; scale < 2; ++scale) {
    const int32_t mult = 2 << scale;
    std::array<int32_t, 3> base = {top, top, top};
    if (sc.block_type == kShortBlock) {
      for (int32_t i = 0; i < sc.band_count; ++i) {
        const SwitchedBand& b = sc.bands[i];
        const int32_t k = ch.target_step[i];
        if (k == NO_TARGET) continue;
        const int32_t cap = scalefactor_cap(sc, b.sfb, ch.intensity_channel);
        base[b.window] = std::min(base[b.window], k + mult * cap);
      }
      for (int32_t w = 0; w < 3; ++w) {
        ch.subblock_gain[w] = std::clamp((top - base[w] + 7) / 8, 0, 7);
        base[w] = top - 8 * ch.subblock_gain[w];
      }
    }
    bool fits = true;
    for (int32_t i = 0; i < sc.band_count; ++i) {
      const SwitchedBand& b = sc.bands[i];
      const int32_t k = ch.target_step[i];
      const int32_t cap = scalefactor_cap(sc, b.sfb, ch.intensity_channel);
      int32_t sf = 0;
      if (k != NO_TARGET) {
        const int32_t need = (base[b.window] - k + mult - 1) / mult;
        if (need > cap && cap > 0) fits = false;
        sf = std::clamp(need, 0, cap);
      }
      // Mpeg-1 short blocks in intensity frames: band 11 carries the illegal
      // position 7 that band 12 inherits.
      if (ch.intensity_channel && sc.id == 1 && sc.block_type == kShortBlock && b.sfb == 11) sf = 7;
      ch.offset[i] = (top - base[b.window]) + mult * sf;
    }
    ch.scalefac_scale = scale;
    if (fits) break;
  }
}

// Quantizes every band at global step + shift and prices the channel.
void quantize_channel(SwitchedCoder& sc, SwitchedChannel& ch, int32_t c, int32_t shift) {
  const StepTables& t = step_tables();
  ch.quantized.fill(0);
  if (ch.empty) {
    ch.huff_bits = choose_huffman_switched(sc.huffman, ch.quantized, 0, c);
    return;
  }
  for (int32_t i = 0; i < sc.band_count; ++i) {
    const SwitchedBand& b = sc.bands[i];
    const float inv = t.inv34[step_slot(ch.global_step + shift - ch.offset[i])];
    quantize_lines(ch.xr34.data() + b.first, ch.quantized.data() + b.first, b.width, inv);
  }
  const int32_t region1 = sc.block_type == kShortBlock
                              ? SHORT_REGION1_START
                              : sc.long_bands.band_start[SWITCHED_LONG_REGION1_BAND];
  ch.huff_bits = choose_huffman_switched(sc.huffman, ch.quantized, region1, c);
}

// The channel's scalefactors (from its offsets) into the record, with the
// illegal intensity position in the empty bands above the last coded one.
void fill_record(const SwitchedCoder& sc, const SwitchedChannel& ch, ScalefactorRecord& r) {
  r.long_sf.fill(0);
  for (auto& w : r.short_sf) w.fill(0);
  const int32_t mult = 2 << ch.scalefac_scale;
  std::array<int32_t, 3> last = {-1, -1, -1};  // last band with a coded line, per window
  for (int32_t i = 0; i < sc.band_count; ++i) {
    const SwitchedBand& b = sc.bands[i];
    bool nonzero = false;
    for (int32_t l = b.first; l < b.first + b.width; ++l) nonzero |= ch.quantized[l] != 0;
    if (nonzero) last[b.window] = b.sfb;
  }
  const int32_t marker = sc.id == 1 ? 7 : MARKER;
  for (int32_t i = 0; i < sc.band_count; ++i) {
    const SwitchedBand& b = sc.bands[i];
    const int32_t sbg = sc.block_type == kShortBlock ? 8 * ch.subblock_gain[b.window] : 0;
    int32_t sf = (ch.offset[i] - sbg) / mult;
    if (ch.intensity_channel && b.sfb > last[b.window]) sf = marker;
    if (sc.block_type == kShortBlock) {
      if (b.sfb < SHORT_SF_BANDS) r.short_sf[b.window][b.sfb] = sf;
    } else if (b.sfb < LONG_BANDS) {
      r.long_sf[b.sfb] = sf;
    }
  }
}

}  // namespace

void short_band_tables_from_row(ShortBandTables& b, const std::array<int16_t, 14>& bounds) {
  for (int32_t i = 0; i <= SHORT_BANDS; ++i) b.start[i] = bounds[i];
  for (int32_t i = 0; i < SHORT_BANDS; ++i) b.width[i] = bounds[i + 1] - bounds[i];
}

void short_band_tables_setup(ShortBandTables& b, const common::StreamParams& params) {
  const auto& row = common::SFB_BOUNDARY_TABLE[3 * params.id + params.sampling_frequency];
  short_band_tables_from_row(b, row.short_bounds);
}

void reorder_short_lines(const ShortBandTables& b, const float* in, float* coded) {
  for (int32_t sfb = 0; sfb < SHORT_BANDS; ++sfb) {
    for (int32_t w = 0; w < 3; ++w) {
      for (int32_t k = 0; k < b.width[sfb]; ++k)
        coded[short_coded_index(b, sfb, w, k)] = in[3 * (b.start[sfb] + k) + w];
    }
  }
}

void restore_short_lines(const ShortBandTables& b, const float* coded, float* out) {
  for (int32_t sfb = 0; sfb < SHORT_BANDS; ++sfb) {
    for (int32_t w = 0; w < 3; ++w) {
      for (int32_t k = 0; k < b.width[sfb]; ++k)
        out[3 * (b.start[sfb] + k) + w] = coded[short_coded_index(b, sfb, w, k)];
    }
  }
}

void model_short_targets(const SwitchedCoder& sc, SwitchedChannel& ch,
                         const std::array<float, 40>& energy,
                         const std::array<float, LONG_BANDS>& ratio) {
  // Each window's band may carry the mask ratio's share of its own energy,
  // at least 30 dB below the loudest window of the band.
  const std::array<float, SHORT_BANDS> short_ratio = short_mask_ratio(sc, ratio);
  for (int32_t i = 0; i < sc.band_count; ++i) {
    const SwitchedBand& b = sc.bands[i];
    const int32_t first = i - b.window;
    const float loudest = std::max({energy[first], energy[first + 1], energy[first + 2]});
    ch.allowed[i] = short_ratio[b.sfb] * std::max(energy[i], 1e-3f * loudest);
  }
  targets_from_allowed(sc, ch, energy);
}

void uniform_short_targets(const SwitchedCoder& sc, SwitchedChannel& ch,
                           const std::array<float, 40>& energy,
                           const std::array<float, LONG_BANDS>&) {
  for (int32_t i = 0; i < sc.band_count; ++i) {
    const int32_t sfb = sc.bands[i].sfb;
    const int32_t finer = sfb < 2 ? SHORT_LOW_BAND_STEPS[static_cast<size_t>(sfb)] : 0;
    ch.allowed[i] = 0.0f;
    ch.target_step[i] = energy[i] > 0.0f ? -finer : NO_TARGET;
  }
}

void switched_coder_setup(SwitchedCoder& sc, const common::StreamParams& params,
                          int32_t coded_lines, ShortTargetRule short_targets) {
  sc = SwitchedCoder{};
  sc.short_targets = short_targets;
  sc.id = params.id;
  sc.coded_lines = coded_lines;
  band_tables_setup(sc.long_bands, params);
  short_band_tables_setup(sc.short_bands, params);
  sc.long_nsfb = bands_for_lines(sc.long_bands, coded_lines);
  (void)step_tables();
}

std::array<float, LONG_BANDS> long_mask_ratio(const analysis::Layer3Masking& masking) {
  std::array<float, LONG_BANDS> r{};
  for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
    const analysis::MaskingPair& m = masking.band[sfb];
    r[sfb] = m.en > 0.0f ? std::min(m.thm / m.en, 1.0f) : 1.0f;
  }
  return r;
}

std::array<float, SHORT_BANDS> short_mask_ratio(const SwitchedCoder& sc,
                                                const std::array<float, LONG_BANDS>& ratio) {
  // A short line l covers the long lines 3 l .. 3 l + 2: the short band takes
  // the smallest ratio of the long bands it overlaps.
  std::array<float, SHORT_BANDS> out{};
  const BandTables& lb = sc.long_bands;
  for (int32_t s = 0; s < SHORT_BANDS; ++s) {
    const int32_t lo = 3 * sc.short_bands.start[s];
    const int32_t hi = 3 * sc.short_bands.start[s + 1];
    float r = 1.0f;
    for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
      const int32_t a = lb.band_start[sfb];
      const int32_t b = a + lb.band_width[sfb];
      if (b > lo && a < hi) r = std::min(r, ratio[sfb]);
    }
    if (hi > lb.band_start[LONG_BANDS]) r = std::min(r, ratio[LONG_BANDS - 1]);
    out[s] = r;
  }
  return out;
}

int32_t switched_scalefactor_bits(const SwitchedCoder& sc, const ScalefactorRecord& record,
                                  bool intensity) {
  std::array<uint8_t, 64> scratch{};
  Layer3BitWriter w;
  writer_reset(w, scratch.data());
  ScalefactorRecord copy = record;
  if (sc.block_type == kShortBlock) {
    if (sc.id == 1) {
      write_short_scalefactors_mpeg1(w, copy);
    } else {
      write_short_scalefactors_mpeg2(w, copy, intensity ? 1 : 0);
    }
  } else if (sc.id == 1) {
    write_scalefactors_mpeg1(w, copy);
  } else {
    write_scalefactors_mpeg2(w, copy, intensity ? 1 : 0, sc.long_nsfb);
  }
  return writer_position(w) - w.part2_start;
}

namespace {

// The channels of one switched granule evaluated together at a common shift.
struct GranuleFit {
  SwitchedCoder& sc;
  int32_t nch;
  ScalefactorRecord* records;

  // Part 2 and 3 bits of every channel at `shift` (channels left evaluated).
  int32_t total_at(int32_t shift) {
    int32_t total = 0;
    for (int32_t c = 0; c < nch; ++c) {
      SwitchedChannel& ch = sc.channel[c];
      quantize_channel(sc, ch, c, shift);
      fill_record(sc, ch, records[c]);
      // A channel without Huffman data sends no scalefactors either.
      ch.part2_bits = (ch.huff_bits > 0 || ch.intensity_channel)
                          ? switched_scalefactor_bits(sc, records[c], ch.intensity_channel)
                          : 0;
      total += ch.huff_bits + ch.part2_bits;
    }
    return total;
  }
  // Smallest shift in [a, b] whose bits fit `limit` (bits fall as the shift
  // grows; b when none does).
  int32_t smallest_fitting(int32_t a, int32_t b, int32_t limit) {
    if (total_at(a) <= limit) return a;
    while (b - a > 1) {
      const int32_t mid = (a + b) / 2;
      if (total_at(mid) > limit) {
        a = mid;
      } else {
        b = mid;
      }
    }
    return b;
  }
  // Some channel's part2_3_length beyond its 12 bits.
  bool over_field() const {
    for (int32_t c = 0; c < nch; ++c) {
      if (sc.channel[c].huff_bits + sc.channel[c].part2_bits > 4095) return true;
    }
    return false;
  }
  // Zeroes the highest band (every window) still coded below `top`; returns
  // the new top.
  int32_t drop_top_band(int32_t top) {
    const int32_t sfb = sc.bands[--top].sfb;
    while (top > 0 && sc.bands[top - 1].sfb == sfb) --top;
    for (int32_t c = 0; c < nch; ++c) {
      for (int32_t i = top; i < sc.band_count; ++i) {
        const SwitchedBand& b = sc.bands[i];
        std::fill_n(sc.channel[c].xr34.begin() + b.first, b.width, 0.0f);
      }
    }
    return top;
  }
};

// The shift of the granule from the budget (channels left evaluated at it);
// `total` receives its bits.
int32_t choose_shift(GranuleFit& fit, const SwitchedBudget& budget, int32_t& total) {
  int32_t lowest_global = MAX_STEP;
  int32_t highest_global = -142;
  for (int32_t c = 0; c < fit.nch; ++c) {
    lowest_global = std::min(lowest_global, fit.sc.channel[c].global_step);
    highest_global = std::max(highest_global, fit.sc.channel[c].global_step);
  }
  // global_gain (step + 142) stays in 0..255, and no band is quantized
  // finer than its magnitudes allow (scalefactors and subblock gains may put
  // a band a few steps below its target).
  int32_t lo = std::max(-64, -142 - lowest_global);
  for (int32_t c = 0; c < fit.nch; ++c) {
    const SwitchedChannel& ch = fit.sc.channel[c];
    if (ch.empty) continue;
    for (int32_t i = 0; i < fit.sc.band_count; ++i)
      lo = std::max(lo, ch.fit_step[i] - (ch.global_step - ch.offset[i]));
  }
  const int32_t hi = std::max(lo, MAX_STEP - highest_global);
  const int32_t cap = std::min(budget.target, budget.ceiling);
  const int32_t start = std::clamp(budget.shift, lo, hi);
  const int32_t at_start = fit.total_at(start);
  if (at_start > cap) {
    lo = fit.smallest_fitting(start, hi, cap);
  } else if (at_start < budget.floor) {
    lo = fit.smallest_fitting(lo, start, std::min(budget.floor, cap));
  } else {
    lo = start;
  }
  total = fit.total_at(lo);
  while (fit.over_field() && lo < hi) total = fit.total_at(++lo);
  // Still too many bits at the coarsest step (very low rates): drop the
  // highest bands until the granule fits.
  for (int32_t top = fit.sc.band_count; (total > budget.ceiling || fit.over_field()) && top > 0;) {
    top = fit.drop_top_band(top);
    total = fit.total_at(lo);
  }
  return lo;
}

void fill_infos(const SwitchedCoder& sc, int32_t block_type, int32_t nch, int32_t shift,
                GranuleInfo* infos) {
  for (int32_t c = 0; c < nch; ++c) {
    const SwitchedChannel& ch = sc.channel[c];
    GranuleInfo& gi = infos[c];
    gi.window_switching_flag = 1;
    gi.block_type = block_type;
    gi.mixed_block_flag = 0;
    gi.global_gain = std::clamp(ch.global_step + shift + 142, 0, 255);
    gi.subblock_gain = block_type == kShortBlock ? ch.subblock_gain : std::array<int32_t, 3>{};
    gi.preflag = 0;
    gi.scalefac_scale = ch.scalefac_scale;
    apply_huffman_switched(gi, sc.huffman, c);
    gi.data_bits = ch.huff_bits;
    gi.write_flag = (ch.huff_bits > 0 || ch.intensity_channel) ? 1 : 0;
    if (gi.write_flag == 0) {
      gi.global_gain = 0;
      gi.scalefac_scale = 0;
      gi.subblock_gain = {0, 0, 0};
    }
  }
}

}  // namespace

int32_t code_switched_granule(SwitchedCoder& sc, int32_t block_type, const ChannelSpectrum* spectra,
                              const std::array<float, LONG_BANDS>* ratios, int32_t nch,
                              const SwitchedBudget& budget, bool intensity_frame,
                              GranuleInfo* infos, ScalefactorRecord* records) {
  build_layout(sc, block_type);
  for (int32_t c = 0; c < nch; ++c) {
    SwitchedChannel& ch = sc.channel[c];
    ch.intensity_channel = intensity_frame && c == 1;
    prepare_channel(sc, ch, spectra[c], ratios[c]);
    assign_offsets(sc, ch);
  }
  // Every channel shifted by the same number of steps from its targets.
  GranuleFit fit{sc, nch, records};
  int32_t total = 0;
  const int32_t shift = choose_shift(fit, budget, total);
  fill_infos(sc, block_type, nch, shift, infos);
  return total;
}

}  // namespace velqa::layer3
