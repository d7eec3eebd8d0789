#include "layer3/quality/switched_granule.h"

#include <algorithm>
#include <cmath>

#include "layer3/granule_analysis.h"
#include "layer3/granule_loops.h"
#include "layer3/quality/steps.h"
#include "layer3/quality/tuning.h"

namespace velqa::layer3 {
namespace {

constexpr int32_t NO_TARGET = 100000;  // band quantizes to nothing at any step that matters
constexpr int32_t MARKER = 999;        // illegal intensity position (MPEG-2 writers resolve it)
// Every band's target step (steps.h: a global gain), the two lowest bands'
// a few steps finer; only the shift from it is searched, from FINEST_SHIFT
// (steps) on.
constexpr int32_t TARGET_STEP = 142;
constexpr int32_t FINEST_SHIFT = -64;

// Finest step at which a band whose largest |x|^(3/4) is peak34 still
// quantizes within the Huffman tables' range (finer steps would clip its
// loudest lines); -NO_TARGET for an empty band.
int32_t finest_fitting_step(const StepTables& t, float peak34) {
  if (peak34 <= 0.0f) return -NO_TARGET;
  return smallest_fitting_step(t, peak34, CODABLE_BOUND, FIRST_TABLE_STEP, MAX_GLOBAL_GAIN,
                               fitting_step_guess(peak34, CODABLE_BOUND));
}

// Largest scalefactor a short band may carry (its field width), by version.
int32_t scalefactor_cap(const SwitchedCoder& sc, int32_t sfb, bool intensity) {
  return scalefactor_field_max(true, sc.id, intensity, sfb);
}

// Magnitudes, signs and |x|^(3/4) in coding order, the bands' finest
// fitting steps, and their target steps: one for every band, the two lowest
// bands finer.
void prepare_channel(const SwitchedCoder& sc, SwitchedChannel& ch,
                     const ChannelSpectrum& spectrum) {
  reorder_short_lines(sc.short_bands, spectrum.data(), ch.xr.data());
  take_magnitudes(ch.xr.data(), ch.signs, ch.xr34.data(), sc.pow34);
  const StepTables& t = step_tables();
  for (int32_t i = 0; i < SHORT_GRANULE_BANDS; ++i) {
    const SwitchedBand& b = sc.bands[i];
    float e = 0.0f, peak = 0.0f;
    for (int32_t l = b.first; l < b.first + b.width; ++l) {
      e += ch.xr[l] * ch.xr[l];
      peak = std::max(peak, ch.xr34[l]);
    }
    ch.fit_step[i] = finest_fitting_step(t, peak);
    const auto& low_bands = QUALITY_TUNING.short_low_band_steps;
    const int32_t finer =
        b.sfb < static_cast<int32_t>(low_bands.size()) ? low_bands[static_cast<size_t>(b.sfb)] : 0;
    ch.target_step[i] = e > 0.0f ? TARGET_STEP - finer : NO_TARGET;
  }
}

// Global step, subblock gains, scalefactor scale and per-band offsets from
// the target steps: every band at its target or finer, within the fields.
void assign_offsets(const SwitchedCoder& sc, SwitchedChannel& ch) {
  int32_t top = -NO_TARGET;
  for (int32_t i = 0; i < SHORT_GRANULE_BANDS; ++i) {
    if (ch.target_step[i] != NO_TARGET) top = std::max(top, ch.target_step[i]);
  }
  ch.subblock_gain = {0, 0, 0};
  ch.scalefac_scale = 0;
  ch.offset.fill(0);
  ch.empty = top == -NO_TARGET;
  if (ch.empty) {
    ch.global_step = TARGET_STEP;
    return;
  }
  ch.global_step = top;
  for (int32_t scale = 0; scale < 2; ++scale) {
    const int32_t mult = 2 << scale;
    std::array<int32_t, 3> base = {top, top, top};
    for (int32_t i = 0; i < SHORT_GRANULE_BANDS; ++i) {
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
    bool fits = true;
    for (int32_t i = 0; i < SHORT_GRANULE_BANDS; ++i) {
      const SwitchedBand& b = sc.bands[i];
      const int32_t k = ch.target_step[i];
      const int32_t cap = scalefactor_cap(sc, b.sfb, ch.intensity_channel);
      int32_t sf = 0;
      if (k != NO_TARGET) {
        const int32_t need = scalefactor_units(base[b.window] - k, scale);
        if (need > cap && cap > 0) fits = false;
        sf = std::clamp(need, 0, cap);
      }
      // Mpeg-1 intensity frames: band 11 carries the illegal position 7 that
      // band 12 inherits.
      if (ch.intensity_channel && sc.id == 1 && b.sfb == 11) sf = 7;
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
  for (int32_t i = 0; i < SHORT_GRANULE_BANDS; ++i) {
    const SwitchedBand& b = sc.bands[i];
    const int32_t step =
        std::clamp(ch.global_step + shift - ch.offset[i], FIRST_TABLE_STEP, LAST_TABLE_STEP);
    const float inv = step_inv34(t, step);
    quantize_lines(ch.xr34.data() + b.first, ch.quantized.data() + b.first, b.width, inv);
  }
  ch.huff_bits = choose_huffman_switched(sc.huffman, ch.quantized, SHORT_REGION1_START, c);
}

// The channel's scalefactors (from its offsets) into the record, with the
// illegal intensity position in the empty bands above the last coded one.
void fill_record(const SwitchedCoder& sc, const SwitchedChannel& ch, ScalefactorRecord& r) {
  r.long_sf.fill(0);
  for (auto& w : r.short_sf) w.fill(0);
  const int32_t mult = 2 << ch.scalefac_scale;
  std::array<int32_t, 3> last = {-1, -1, -1};  // last band with a coded line, per window
  for (int32_t i = 0; i < SHORT_GRANULE_BANDS; ++i) {
    const SwitchedBand& b = sc.bands[i];
    bool nonzero = false;
    for (int32_t l = b.first; l < b.first + b.width; ++l) nonzero |= ch.quantized[l] != 0;
    if (nonzero) last[b.window] = b.sfb;
  }
  const int32_t marker = sc.id == 1 ? 7 : MARKER;
  for (int32_t i = 0; i < SHORT_GRANULE_BANDS; ++i) {
    const SwitchedBand& b = sc.bands[i];
    int32_t sf = (ch.offset[i] - 8 * ch.subblock_gain[b.window]) / mult;
    if (ch.intensity_channel && b.sfb > last[b.window]) sf = marker;
    if (b.sfb < SHORT_SF_BANDS) r.short_sf[b.window][b.sfb] = sf;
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

void switched_coder_setup(SwitchedCoder& sc, const common::StreamParams& params) {
  sc = SwitchedCoder{};
  sc.id = params.id;
  short_band_tables_setup(sc.short_bands, params);
  int32_t n = 0;
  for (int32_t sfb = 0; sfb < SHORT_BANDS; ++sfb) {
    for (int32_t w = 0; w < 3; ++w)
      sc.bands[static_cast<size_t>(n++)] = {short_coded_index(sc.short_bands, sfb, w, 0),
                                            sc.short_bands.width[sfb], sfb, w};
  }
  (void)step_tables();
}

int32_t switched_scalefactor_bits(const SwitchedCoder& sc, const ScalefactorRecord& record,
                                  bool intensity) {
  std::array<uint8_t, 64> scratch{};
  Layer3BitWriter w;
  writer_reset(w, scratch.data());
  ScalefactorRecord copy = record;
  if (sc.id == 1) {
    write_short_scalefactors_mpeg1(w, copy);
  } else {
    write_short_scalefactors_mpeg2(w, copy, intensity ? 1 : 0);
  }
  return writer_position(w) - w.part2_start;
}

namespace {

// The channels of one short granule evaluated together at a common shift.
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
  // Smallest shift in (a, b] whose bits fit `limit`, a known not to (bits
  // fall as the shift grows; b when none does).
  int32_t smallest_fitting(int32_t a, int32_t b, int32_t limit) {
    return bisect_fitting<Midpoint::kTowardZero>(
        a, b, [&](int32_t shift) { return total_at(shift) <= limit; });
  }
  // Some channel's part2_3_length beyond its 12 bits.
  bool over_field() const {
    for (int32_t c = 0; c < nch; ++c) {
      if (sc.channel[c].huff_bits + sc.channel[c].part2_bits > MAX_PART23_BITS) return true;
    }
    return false;
  }
  // Zeroes the highest band (every window) still coded below `top`; returns
  // the new top.
  int32_t drop_top_band(int32_t top) {
    const int32_t sfb = sc.bands[--top].sfb;
    while (top > 0 && sc.bands[top - 1].sfb == sfb) --top;
    for (int32_t c = 0; c < nch; ++c) {
      for (int32_t i = top; i < SHORT_GRANULE_BANDS; ++i) {
        const SwitchedBand& b = sc.bands[i];
        std::fill_n(sc.channel[c].xr34.begin() + b.first, b.width, 0.0f);
      }
    }
    return top;
  }
};

// The shift of the granule from the budget (channels left evaluated at it):
// the finest whose bits fit the ceiling. `total` receives its bits.
int32_t choose_shift(GranuleFit& fit, int32_t ceiling, int32_t& total) {
  int32_t lowest_global = MAX_GLOBAL_GAIN;
  int32_t highest_global = 0;
  for (int32_t c = 0; c < fit.nch; ++c) {
    lowest_global = std::min(lowest_global, fit.sc.channel[c].global_step);
    highest_global = std::max(highest_global, fit.sc.channel[c].global_step);
  }
  // global_gain stays in 0..255, and no band is quantized finer than its
  // magnitudes allow (scalefactors and subblock gains may put a band a few
  // steps below its target).
  int32_t lo = std::max(FINEST_SHIFT, -lowest_global);
  for (int32_t c = 0; c < fit.nch; ++c) {
    const SwitchedChannel& ch = fit.sc.channel[c];
    if (ch.empty) continue;
    for (int32_t i = 0; i < SHORT_GRANULE_BANDS; ++i)
      lo = std::max(lo, ch.fit_step[i] - (ch.global_step - ch.offset[i]));
  }
  const int32_t hi = std::max(lo, MAX_GLOBAL_GAIN - highest_global);
  if (fit.total_at(lo) > ceiling) lo = fit.smallest_fitting(lo, hi, ceiling);
  total = fit.total_at(lo);
  while (fit.over_field() && lo < hi) total = fit.total_at(++lo);
  // Still too many bits at the coarsest step (very low rates): drop the
  // highest bands until the granule fits.
  for (int32_t top = SHORT_GRANULE_BANDS; (total > ceiling || fit.over_field()) && top > 0;) {
    top = fit.drop_top_band(top);
    total = fit.total_at(lo);
  }
  return lo;
}

void fill_infos(const SwitchedCoder& sc, int32_t nch, int32_t shift, GranuleInfo* infos) {
  for (int32_t c = 0; c < nch; ++c) {
    const SwitchedChannel& ch = sc.channel[c];
    GranuleInfo& gi = infos[c];
    gi.window_switching_flag = 1;
    gi.block_type = kShortBlock;
    gi.mixed_block_flag = 0;
    gi.global_gain = std::clamp(ch.global_step + shift, 0, MAX_GLOBAL_GAIN);
    gi.subblock_gain = ch.subblock_gain;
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

int32_t code_switched_granule(SwitchedCoder& sc, const ChannelSpectrum* spectra, int32_t nch,
                              int32_t ceiling, bool intensity_frame, GranuleInfo* infos,
                              ScalefactorRecord* records) {
  for (int32_t c = 0; c < nch; ++c) {
    SwitchedChannel& ch = sc.channel[c];
    ch.intensity_channel = intensity_frame && c == 1;
    prepare_channel(sc, ch, spectra[c]);
    assign_offsets(sc, ch);
  }
  // Every channel shifted by the same number of steps from its targets.
  GranuleFit fit{sc, nch, records};
  int32_t total = 0;
  const int32_t shift = choose_shift(fit, ceiling, total);
  fill_infos(sc, nch, shift, infos);
  return total;
}

}  // namespace velqa::layer3
