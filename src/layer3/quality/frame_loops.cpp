// Quality coder, frame loops: the model for the frame's granules, the
// granules loaded with their allowed noise (the stereo decisions are
// stereo.cpp's), the bit budget of each granule by demand and the reservoir,
// the offset search, and the writing of scalefactors and Huffman data.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "layer3/granule_loops.h"
#include "layer3/huffman.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/frame_steps.h"
#include "layer3/quality/long_granule.h"
#include "layer3/quality/quality_coder.h"
#include "layer3/quality/quality_state.h"
#include "layer3/quality/steps.h"
#include "layer3/quality/stereo.h"
#include "layer3/quality/switching.h"
#include "layer3/quality/tuning.h"

namespace velqa::layer3 {
namespace {

constexpr const Layer3QualityTuning& T = QUALITY_TUNING;

// A ratio the model left undefined (no energy) counts as 1.
constexpr float LARGEST_MASK_RATIO = 1e30f;
// Pre-echo guard geometry: a long window's 36 subband slots, in 6 groups
// of 6; a granule brings 18 new slots; a start window ends with group 5, a
// stop window begins with group 1.
constexpr int32_t WINDOW_SLOTS = 36;
constexpr int32_t GRANULE_SLOTS = 18;
constexpr int32_t GROUP_SLOTS = 6;
constexpr int32_t WINDOW_GROUPS = WINDOW_SLOTS / GROUP_SLOTS;
constexpr int32_t ANALYSIS_FILL_SLOTS = 16;  // 512-sample analysis window
constexpr float GUARD_ENERGY_FLOOR = 1e-3f;  // the window's energy, never 0

// Masking ratio (threshold / energy) of band b, band 21 taking band 20's.
float mask_ratio(const analysis::Layer3Masking& m, int32_t b) {
  const analysis::MaskingPair& p = m.band[static_cast<size_t>(std::min(b, LONG_BANDS - 1))];
  float r = p.thm / p.en;
  r = r >= 0.0f && r < LARGEST_MASK_RATIO ? r : 1.0f;
  return std::pow(r, T.mask_exponent);
}

// Pre-echo guard of one channel's granule: a long block spreads its noise
// over the whole window, so before an attack the quiet part must mask it.
// From the energies of 6-slot groups of the window's 36 subband slots
// (subbands from 1), the allowed noise is scaled by the quietest group
// before the loudest one against the window's mean (at most 1).
// Start and stop blocks weigh only the groups their window covers (a start
// window ends at slot 30, a stop window begins at slot 6): an attack past a
// start window's end lies in the short granule after it, and counting it
// made start granules pay for a pre-echo they cannot have.
// Slots whose analysis window (16 slots) reaches before the stream's first
// sample are no quiet part: their noise lies before the stream or in the
// filterbank's fade-in, and counting them starved the first granules.
float attack_factor(QualityState& q, const float* fresh, int32_t c, int32_t band_limit,
                    int32_t block_type) {
  std::array<float, WINDOW_SLOTS> e{};
  // Window slot i is the stream's slot seen - 18 + i.
  int32_t& seen = q.guard_slots[static_cast<size_t>(c)];
  const int32_t first_valid = std::max(ANALYSIS_FILL_SLOTS - (seen - GRANULE_SLOTS), 0);
  seen = std::min(seen + GRANULE_SLOTS, GRANULE_SLOTS + ANALYSIS_FILL_SLOTS);
  auto& history = q.slot_energy[static_cast<size_t>(c)];
  std::copy(history.begin(), history.end(), e.begin());
  // Each slot's sum runs over the subbands in order; the slots side by side
  // (contiguous in `fresh`, so the loop vectorises).
  float* fresh_e = e.data() + GRANULE_SLOTS;
  for (int32_t sb = 1; sb < band_limit; ++sb) {
    const float* x = fresh + GRANULE_SLOTS * sb;
    for (int32_t t = 0; t < GRANULE_SLOTS; ++t) fresh_e[t] += x[t] * x[t];
  }
  std::copy(e.begin() + GRANULE_SLOTS, e.end(), history.begin());
  const int32_t window_first = block_type == kStopBlock ? 1 : 0;
  const int32_t window_end = block_type == kStartBlock ? WINDOW_GROUPS - 1 : WINDOW_GROUPS;
  std::array<float, WINDOW_GROUPS> group{};
  float total = GUARD_ENERGY_FLOOR;
  int32_t peak = window_first;
  for (int32_t k = window_first; k < window_end; ++k) {
    for (int32_t t = 0; t < GROUP_SLOTS; ++t)
      group[static_cast<size_t>(k)] += e[static_cast<size_t>(GROUP_SLOTS * k + t)];
    total += group[static_cast<size_t>(k)];
    if (group[static_cast<size_t>(k)] > group[static_cast<size_t>(peak)]) peak = k;
  }
  const int32_t first_group = std::max((first_valid + GROUP_SLOTS - 1) / GROUP_SLOTS, window_first);
  if (peak <= first_group) return 1.0f;
  float quiet = group[static_cast<size_t>(first_group)];
  for (int32_t k = first_group + 1; k < peak; ++k)
    quiet = std::min(quiet, group[static_cast<size_t>(k)]);
  const float groups = static_cast<float>(window_end - window_first);
  return std::clamp(T.pre_echo_tolerance * groups * quiet / total, T.pre_echo_floor, 1.0f);
}

}  // namespace

// Loads granule g of the stream's channels into the records, as left/right
// or mid/side, with energies and allowed noise. With mid/side both channels
// take the smaller allowed noise of left and right (safe for either output).
void quality_load_granule(Layer3State& s, int32_t g, int32_t ms, int32_t is) {
  QualityState& q = quality_stream(s).coder;
  const int32_t nch = s.setup.channels;
  const auto& spectrum = s.spectrum.values[static_cast<size_t>(g)];
  // The frame's band (a wide image may have narrowed it), narrowed again
  // where the signal's upper band is weak (narrow_band.h).
  q.granule_cutoff_line =
      std::min(q.cutoff_line, narrow_band_line(q.narrow_band, spectrum.data(), nch));
  for (int32_t c = 0; c < nch; ++c) {
    QualityChannel& ch = q.channel[static_cast<size_t>(c)];
    ch.kept_side.fill(0);
    const float guard = attack_factor(
        q, s.subbands.layer3_half(c, 1 - g), c, s.setup.band_limit,
        quality_stream(s).block_types[static_cast<size_t>(g)][static_cast<size_t>(c)]);
    std::copy(spectrum[static_cast<size_t>(c)].begin(), spectrum[static_cast<size_t>(c)].end(),
              ch.xr.begin());
    for (int32_t i = q.granule_cutoff_line; i < GRANULE_LINES; ++i) ch.xr[i] = 0.0f;
    auto& last = q.last_energy[static_cast<size_t>(c)];
    for (int32_t b = 0; b < q.bands; ++b) {
      ch.energy[b] = band_energy(ch.xr.data(), q.band_start[b], q.band_width[b]);
      ch.allowed[b] =
          guard * ch.energy[b] *
          q.ratio[static_cast<size_t>(g)][static_cast<size_t>(c)][static_cast<size_t>(b)];
      // The last granule's sound masks noise after it, and a steady band
      // (the same energy) hides noise some 10 dB under it whatever the
      // model's ratio says; not where the guard holds the noise back.
      if (q.post_mask && guard >= 1.0f) {
        const float masked = std::min(q.post_mask_share * last[static_cast<size_t>(b)],
                                      T.post_mask_cap * ch.energy[b]);
        ch.allowed[b] = std::max(ch.allowed[b], masked);
      }
      last[static_cast<size_t>(b)] = ch.energy[b];
    }
  }
  // A short granule goes to the switched coder, which codes from the
  // spectrum: the long records' stereo and steps would go unused.
  if (quality_stream(s).block_types[static_cast<size_t>(g)][0] == kShortBlock) return;
  quality_stereo_granule(q, nch, ms, is);
  for (int32_t c = 0; c < nch; ++c) quality_prepare(q, q.channel[static_cast<size_t>(c)]);
}

namespace {

int32_t evaluate_all(Layer3State& s, int32_t nch, int32_t lambda, bool exact) {
  QualityState& q = quality_stream(s).coder;
  int32_t bits = 0;
  for (int32_t c = 0; c < nch; ++c)
    bits += quality_evaluate(q, q.channel[static_cast<size_t>(c)], lambda, exact);
  return bits;
}

// The finest offset whose estimated bits (scaled by the learnt ratio) fit,
// bracketed outwards from the previous granule's offset; `est` receives the
// estimate there.
int32_t estimate_offset(Layer3State& s, int32_t nch, int32_t target, int32_t& est) {
  const QualityState& q = quality_stream(s).coder;
  const float scale = q.estimate_scale;
  int32_t fit_bits = 0;
  const auto fits = [&](int32_t l) {
    const int32_t b = evaluate_all(s, nch, l, false);
    const bool ok = scale * static_cast<float>(b) <= static_cast<float>(target);
    if (ok) fit_bits = b;
    return ok;
  };
  const int32_t start = std::clamp(q.last_lambda, T.offset_min, T.offset_max);
  int32_t fit = start, miss = start;
  if (fits(start)) {
    for (int32_t d = T.offset_bracket; miss > T.offset_min; d *= 2) {
      miss = std::max(fit - d, T.offset_min);
      if (!fits(miss)) break;
      fit = miss;
    }
    if (fit == T.offset_min) {
      est = fit_bits;
      return fit;
    }
  } else {
    for (int32_t d = T.offset_bracket; fit < T.offset_max; d *= 2) {
      fit = std::min(miss + d, T.offset_max);
      if (fits(fit)) break;
      miss = fit;
    }
    if (fit == miss) {
      est = evaluate_all(s, nch, T.offset_max, false);
      return T.offset_max;
    }
  }
  fit = bisect_fitting<Midpoint::kDown>(miss, fit, fits);
  // fit_bits belongs to the last offset that fitted, which is `fit`.
  est = fit_bits;
  return fit;
}

// Keeps the channels evaluated at offset l as the granule's choice: each
// coarser where it overflows its 12-bit field, then the cheapest region
// split (the offset search prices a few; what the best one saves goes to
// the reservoir).
void finish_channels(Layer3State& s, int32_t nch, int32_t l) {
  QualityState& q = quality_stream(s).coder;
  q.last_lambda = l;
  for (int32_t c = 0; c < nch; ++c) {
    QualityChannel& ch = q.channel[static_cast<size_t>(c)];
    for (int32_t k = l + 1;
         ch.result.part2_bits + ch.result.huffman_bits > MAX_PART23_BITS && k <= T.offset_max; ++k)
      quality_evaluate(q, ch, k, true);
    quality_huffman_best_split(q, ch, quality_stream(s).test.plain_split_search);
  }
}

// The finest common offset whose exact bits fit `target`, searched from the
// estimate's offset; the channels are left evaluated at it, each within its
// 12-bit field.
void fit_granule(Layer3State& s, int32_t nch, int32_t target, int32_t at_mask) {
  QualityState& q = quality_stream(s).coder;
  int32_t est = 0;
  int32_t l = 0;
  if (target == at_mask) {
    est = evaluate_all(s, nch, 0, false);
  } else {
    l = estimate_offset(s, nch, target, est);
  }
  int32_t bits = evaluate_all(s, nch, l, true);
  if (est > T.estimate_min_bits) {
    const float r = static_cast<float>(bits) / static_cast<float>(est);
    q.estimate_scale +=
        T.estimate_rate *
        (std::clamp(r, T.estimate_ratio_min, T.estimate_ratio_max) - q.estimate_scale);
  }
  while (bits > target && l < T.offset_max) bits = evaluate_all(s, nch, ++l, true);
  // One step finer when it may still fit (a step costs some 3 % of the bits).
  if (l > T.offset_min && bits <= target && target - bits > bits / T.finer_step_fraction) {
    std::array<QualityResult, 2> kept;
    for (int32_t c = 0; c < nch; ++c)
      kept[static_cast<size_t>(c)] = q.channel[static_cast<size_t>(c)].result;
    if (evaluate_all(s, nch, l - 1, true) <= target) {
      --l;
    } else {
      for (int32_t c = 0; c < nch; ++c)
        q.channel[static_cast<size_t>(c)].result = kept[static_cast<size_t>(c)];
    }
  }
  finish_channels(s, nch, l);
}

}  // namespace

// Codes the loaded granule within [low, high] bits. Its share follows its
// demand: the bits it needs at the allowed noise against the running mean
// of that need, so hard granules borrow and easy ones lend.
void quality_code_to_share(Layer3State& s, int32_t nch, int32_t low, int32_t high, int32_t mean,
                           int32_t reservoir) {
  QualityState& q = quality_stream(s).coder;
  const int32_t b0 =
      static_cast<int32_t>(q.estimate_scale * static_cast<float>(evaluate_all(s, nch, 0, false)));
  // The running mean starts from the mean share, as if one granule had
  // asked for it, and averages plainly over its first granules: one
  // granule's demand alone (a quiet or an unusually hard start) set it far
  // off for a second.
  if (q.demand_count == 0) q.mean_demand = static_cast<float>(std::max(mean, 1));
  const float ratio = static_cast<float>(std::max(b0, 1)) / q.mean_demand;
  // The reservoir above half its room is spent, a part per granule, by the
  // same demand. Below half nothing is held back: at low bitrates a granule's
  // mean share is small against the room, and saving towards half of it
  // left granules with no bits at all after an attack had spent the
  // reservoir (silent granules in loud passages).
  const float room = 8.0f * static_cast<float>(s.setup.mdb_limit);
  const float surplus =
      T.surplus_share * std::max(static_cast<float>(reservoir) - 0.5f * room, 0.0f);
  const int32_t share = static_cast<int32_t>((static_cast<float>(mean) + surplus) *
                                             std::pow(ratio, T.demand_exponent));
  // Weights 1/2, 1/3 ... down to 1 / demand_mean_granules (the first weight
  // joins the granule to the mean share the mean starts from).
  const float weight = 1.0f / static_cast<float>(2 + q.demand_count);
  q.demand_count = std::min(q.demand_count + 1, T.demand_mean_granules - 2);
  q.mean_demand +=
      weight * (std::min(static_cast<float>(b0), T.demand_cap * q.mean_demand) - q.mean_demand);
  const int32_t target = std::max(std::min(share, high), std::min(low, high));
  fit_granule(s, nch, std::max(target, 0), b0);
}

// Writes the coded channels of granule g; returns the bits written.
int32_t quality_write_granule(Layer3State& s, int32_t g, int32_t nch) {
  QualityState& q = quality_stream(s).coder;
  const int32_t before = writer_position(s.writer);
  for (int32_t c = 0; c < nch; ++c) {
    QualityChannel& ch = q.channel[static_cast<size_t>(c)];
    quality_side_info(q, ch);
    GranuleInfo& gi = s.side_info.granule_info[static_cast<size_t>(g)][static_cast<size_t>(c)];
    gi = ch.result.info;
    ScalefactorRecord& record = s.scalefactors[static_cast<size_t>(g)][static_cast<size_t>(c)];
    std::copy_n(ch.result.sf.begin(), LONG_BANDS, record.long_sf.begin());
    if (!gi.write_flag) {
      gi.scalefac_compress = 0;
      gi.part2_3_length = 0;
      continue;
    }
    const bool intensity = c == 1 && ch.is_band < ch.bands;
    gi.scalefac_compress = q.id == 1   ? write_scalefactors_mpeg1(s.writer, record)
                           : intensity ? write_scalefactors_mpeg2(s.writer, record, 1, ch.is_band)
                                       : write_scalefactors_mpeg2(s.writer, record, 0, LONG_BANDS);
    gi.part2_3_length = write_huffman(s.writer, gi, ch.result.ix, ch.signs);
    assert(gi.part2_3_length == ch.result.part2_bits + ch.result.huffman_bits);
  }
  return writer_position(s.writer) - before;
}

// The model for granule g; its masking ratios kept for the frame.
void quality_run_model(Layer3State& s, int32_t g) {
  s.psy_granule(s, g);
  QualityState& q = quality_stream(s).coder;
  for (int32_t c = 0; c < s.setup.channels; ++c) {
    auto& ratio = q.ratio[static_cast<size_t>(g)][static_cast<size_t>(c)];
    for (int32_t b = 0; b < q.bands; ++b)
      ratio[static_cast<size_t>(b)] = mask_ratio(s.masking[static_cast<size_t>(c)], b);
  }
}

namespace {

// Whether granule g is a start or short block in any channel.
bool opens_attack(const Layer3State& s, int32_t g, int32_t nch) {
  const auto& types = quality_stream(s).block_types[static_cast<size_t>(g)];
  for (int32_t c = 0; c < nch; ++c) {
    const int32_t t = types[static_cast<size_t>(c)];
    if (t == kStartBlock || t == kShortBlock) return true;
  }
  return false;
}

}  // namespace

int32_t quality_frame_mpeg1(Layer3State& s, int32_t) {
  const Layer3Setup& st = s.setup;
  const int32_t nch = st.channels;
  quality_filterbank_frame(s);
  quality_run_model(s, 0);
  quality_run_model(s, 1);
  const int32_t ms = quality_choose_stereo(s, 0, 2);
  quality_narrow_band(quality_stream(s).coder, 2);
  const int32_t is = quality_frame_has_short(s) ? 0 : quality_choose_intensity(s);
  const int32_t max_bits = 8 * s.budget.byte_max;
  const int32_t min_bits = 8 * s.budget.byte_min;
  const int32_t mean = 4 * s.budget.slot_bytes;  // one granule's share of the slot
  int32_t used = 0;
  for (int32_t g = 0; g < 2; ++g) {
    quality_load_granule(s, g, ms, is);
    const int32_t avail = max_bits - used;
    const int32_t high = quality_granule_high(max_bits, used, mean, g == 0, nch);
    const int32_t low = g == 0 ? (min_bits + 1) / 2 : min_bits - used;
    if (quality_short_granule(s, g, nch)) {
      used += code_quality_short_granule(s, g, nch, ms, is, high);
      continue;
    }
    quality_code_to_share(s, nch, low, high, mean, avail - (2 - g) * mean);
    used += quality_write_granule(s, g, nch);
  }
  return 2 * ms + is;
}

int32_t quality_frame_mpeg2(Layer3State& s, int32_t g) {
  const Layer3Setup& st = s.setup;
  const int32_t nch = st.channels;
  quality_filterbank_granule(s, g);
  quality_run_model(s, g);
  const int32_t ms = quality_choose_stereo(s, g, g + 1);
  const bool short_granule =
      quality_stream(s).block_types[static_cast<size_t>(g)][0] == kShortBlock;
  // Intensity only with mid/side: a left/right frame holds a source off the
  // centre, whose image the positions (up to 9 dB) would narrow.
  const int32_t is = short_granule || !ms ? 0 : quality_choose_intensity(s);
  quality_load_granule(s, g, ms, is);
  const int32_t max_bits = 8 * s.budget.byte_max;
  const int32_t mean = 8 * s.budget.slot_bytes;
  // The start and short granules of an attack may take all the spare bits:
  // the reservoir (255 bytes) holds less than one mean share from 64 kbit/s
  // on, and a click early in its call leaves part of itself in the start
  // window, whose noise then spreads over the 40 ms before the click.
  const int32_t spare = max_bits - mean;
  const int32_t share =
      opens_attack(s, g, nch) ? spare : (spare * T.spare_share_num) / T.spare_share_den;
  const int32_t high = std::min({mean + share, max_bits, nch * MAX_PART23_BITS});
  if (quality_short_granule(s, g, nch)) {
    code_quality_short_granule(s, g, nch, ms, 0, high);
    return 2 * ms;
  }
  quality_code_to_share(s, nch, 8 * s.budget.byte_min, high, mean, max_bits - mean);
  quality_write_granule(s, g, nch);
  return 2 * ms + is;
}

int32_t quality_granule_high(int32_t most, int32_t used, int32_t mean, bool first, int32_t nch) {
  const int32_t avail = most - used;
  // The first granule leaves the second at least a mean share.
  const int32_t spare = first ? avail - 2 * mean : avail - mean;
  int32_t high = mean + (spare * T.spare_share_num) / T.spare_share_den;
  if (first) high = std::min(high, avail - mean);
  return std::min({high, avail, nch * MAX_PART23_BITS});
}

// Shared with the variable-bitrate loops (frame_steps.h).
int32_t quality_code_at_mask(Layer3State& s, int32_t nch, int32_t high) {
  QualityState& q = quality_stream(s).coder;
  int32_t bits = evaluate_all(s, nch, 0, true);
  if (bits > high)
    fit_granule(s, nch, high, -1);
  else
    finish_channels(s, nch, 0);
  bits = 0;
  for (int32_t c = 0; c < nch; ++c) {
    const QualityChannel& ch = q.channel[static_cast<size_t>(c)];
    bits += ch.result.part2_bits + ch.result.huffman_bits;
  }
  return bits;
}

}  // namespace velqa::layer3
