// Quality coder, stereo decisions: left/right or mid/side per frame by the
// bits each needs at the mask, the side bands kept for the stereo image,
// intensity stereo where the budget is short, and the band a wide image
// narrows.
#include "layer3/quality/stereo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "layer3/layer3_state.h"
#include "layer3/quality/quality_state.h"
#include "layer3/quality/tuning.h"
#include "layer3/quantizer.h"

namespace velqa::layer3 {
namespace {

constexpr const Layer3QualityTuning& T = QUALITY_TUNING;

// Intensity positions: a decoder splits a band by tan(is_pos pi / 12),
// positions 0 .. 6 covering a quarter turn (7 marks a band coded as plain
// stereo).
constexpr double POSITIONS_PER_HALF_TURN = 12.0;
constexpr int32_t LAST_POSITION = 6;

// A mid/side band whose left and right levels differ by more than
// image_level_ratio holds a source off the centre; its side channel carries
// the placement, and dropping it (its energy under the allowed noise) would
// move the source to the centre: such a side band is coded with its noise
// at most side_image_noise of its energy (where the stream keeps the image:
// QualityState::side_image).
// Allowed noise of a side band (mid/side), from the allowed noise a of the
// pair and the band's left, right and side energies.
inline float side_allowed(const QualityState& q, float a, float el, float er, float es) {
  const bool off_centre = el > T.image_level_ratio * er || er > T.image_level_ratio * el;
  return q.side_image && off_centre ? std::min(a, T.side_image_noise * es) : a;
}

// Perceptual entropy of a band, bits.
inline float band_demand(float energy, float allowed, int32_t width) {
  return energy > allowed ? 0.5f * static_cast<float>(width) * std::log2(energy / allowed) : 0.0f;
}

// MPEG-1 position of a band of energies el, er: round(atan(sqrt(el / er))
// 12 / pi).
int32_t mpeg1_position(float el, float er) {
  const double angle =
      std::atan2(std::sqrt(static_cast<double>(el)), std::sqrt(static_cast<double>(er)));
  return std::clamp(
      static_cast<int32_t>(std::lround(angle * POSITIONS_PER_HALF_TURN / std::numbers::pi)), 0,
      LAST_POSITION);
}

// MPEG-2 position (intensity_scale 1): k = round(log2 of the louder over the
// quieter energy) steps of 3 dB, sent as 2k when the left is louder and
// 2k - 1 when the right is (0: both alike).
int32_t mpeg2_position(float el, float er) {
  const float louder = std::max(el, er), quieter = std::min(el, er);
  const int32_t k = std::min(static_cast<int32_t>(std::lround(std::log2(louder / quieter))),
                             T.lsf_intensity_max_step);
  if (k == 0) return 0;
  return el >= er ? 2 * k : 2 * k - 1;
}

// Intensity bands (from q.is_band), left and right loaded: the gain that
// gives the sum L + R the energy (sqrt(el) + sqrt(er))^2 (MPEG-1: a decoder
// splits it by the position back into el and er; MPEG-2: the louder one's
// energy), the position
// round(atan(sqrt(el / er)) 12 / pi), and the allowed noise of the sum: its
// share el / (sqrt(el) + sqrt(er))^2 reaches the left output, so both
// sides' allowed ratios hold.
void intensity_bands(QualityState& q, std::array<float, GRANULE_LINES>& sums,
                     std::array<float, QUALITY_BANDS>& gain,
                     std::array<float, QUALITY_BANDS>& energy,
                     std::array<float, QUALITY_BANDS>& allowed) {
  QualityChannel& l = q.channel[0];
  QualityChannel& r = q.channel[1];
  for (int32_t b = q.is_band; b < q.bands; ++b) {
    const float el = l.energy[b], er = r.energy[b];
    float es = ENERGY_FLOOR;
    for (int32_t i = q.band_start[b]; i < q.band_start[b + 1]; ++i) {
      const float x = l.xr[i] + r.xr[i];
      sums[static_cast<size_t>(i)] = x;
      es += x * x;
    }
    // MPEG-2: a decoder gives the louder side the sum as sent, the quieter
    // one 3 dB less per step of the position.
    const float target = q.id == 1 ? el + er + 2.0f * std::sqrt(el * er) : std::max(el, er);
    gain[b] = std::min(std::sqrt(target / es), T.intensity_gain_cap);
    energy[b] = gain[b] * gain[b] * es;
    allowed[b] = (q.id == 1 ? 1.0f : T.lsf_intensity_noise_share) * energy[b] *
                 std::min(l.allowed[b] / el, r.allowed[b] / er);
    r.is_pos[b] = q.id == 1 ? mpeg1_position(el, er) : mpeg2_position(el, er);
  }
  r.is_pos[LONG_BANDS] = r.is_pos[LONG_BANDS - 1];  // band 21 takes band 20's position
}

// Writes the intensity sums into the first channel and clears the second
// (after mid/side, which leaves these bands to it).
void apply_intensity(QualityState& q, const std::array<float, GRANULE_LINES>& sums,
                     const std::array<float, QUALITY_BANDS>& gain,
                     const std::array<float, QUALITY_BANDS>& energy,
                     const std::array<float, QUALITY_BANDS>& allowed) {
  QualityChannel& a = q.channel[0];
  QualityChannel& b2 = q.channel[1];
  for (int32_t b = q.is_band; b < q.bands; ++b) {
    for (int32_t i = q.band_start[b]; i < q.band_start[b + 1]; ++i) {
      a.xr[i] = sums[static_cast<size_t>(i)] * gain[b];
      b2.xr[i] = 0.0f;
    }
    a.energy[b] = energy[b];
    a.allowed[b] = allowed[b];
    b2.energy[b] = ENERGY_FLOOR;
    b2.allowed[b] = 1.0f;
  }
}

// Energies of a band's lines in left, right, mid and side, and the sum of
// left times right.
struct PairEnergies {
  float l = ENERGY_FLOOR, r = ENERGY_FLOOR, m = ENERGY_FLOOR, s = ENERGY_FLOOR, lr = 0.0f;
  void add(float a, float b) {
    l += a * a;
    r += b * b;
    lr += a * b;
    const float sum = a + b, dif = a - b;
    m += 0.5f * sum * sum;
    s += 0.5f * dif * dif;
  }
  // The energies of the pair's principal channels (the eigenvalues of its
  // covariance): the louder one carries all of a source wherever it is
  // placed, the quieter one what no rotation of left and right can join
  // with it (nothing for a single panned source, half of the whole for two
  // unrelated channels of a level).
  float first() const { return 0.5f * (l + r) + spread(); }
  float second() const { return std::max(0.5f * (l + r) - spread(), ENERGY_FLOOR); }
  float spread() const { return std::sqrt(0.25f * (l - r) * (l - r) + lr * lr); }
};

// Demands of granule g, bits: left/right and mid/side over the lines coded
// this frame, and where a wide image may narrow the band, the pair's
// principal channels over the stream's own band (the measure of the image,
// whatever the frame's band).
struct StereoDemand {
  float lr = 0.0f, ms = 0.0f, first = 0.0f, second = 0.0f;
  float side_above = 0.0f;  // side bands from the intensity bound on
};

StereoDemand stereo_demand(const Layer3State& s, int32_t g) {
  const QualityState& q = quality_stream(s).coder;
  const auto& spectrum = s.spectrum.values[static_cast<size_t>(g)];
  const float* l = spectrum[0].data();
  const float* r = spectrum[1].data();
  const auto& ratio = q.ratio[static_cast<size_t>(g)];
  // The principal channels' demands serve the wide image's narrowing alone.
  const bool image = q.narrow_cutoff_line < q.own_cutoff_line;
  StereoDemand d;
  for (int32_t b = 0; b < q.bands; ++b) {
    const int32_t start = q.band_start[b], w = q.band_width[b];
    const int32_t coded_end = std::min(start + w, q.cutoff_line);
    const int32_t own_end = std::min(start + w, q.own_cutoff_line);
    PairEnergies e;
    int32_t i = start;
    for (; i < coded_end; ++i) e.add(l[i], r[i]);
    const PairEnergies coded = e;
    for (; i < own_end; ++i) e.add(l[i], r[i]);
    const float rl = ratio[0][static_cast<size_t>(b)], rr = ratio[1][static_cast<size_t>(b)];
    if (start < q.cutoff_line) {
      const float al = coded.l * rl, ar = coded.r * rr, a = std::min(al, ar);
      d.lr += band_demand(coded.l, al, w) + band_demand(coded.r, ar, w);
      const float side = band_demand(coded.s, side_allowed(q, a, coded.l, coded.r, coded.s), w);
      d.ms += band_demand(coded.m, a, w) + side;
      if (b >= q.is_band) d.side_above += side;
    }
    if (!image) continue;
    const float a = std::min(e.l * rl, e.r * rr);
    d.first += band_demand(e.first(), a, w);
    d.second += band_demand(e.second(), a, w);
  }
  return d;
}

}  // namespace

float band_energy(const float* x, int32_t start, int32_t width) {
  float a0 = 0.0f, a1 = 0.0f;
  for (int32_t i = start; i < start + width; i += 2) {  // widths are even
    a0 += x[i] * x[i];
    a1 += x[i + 1] * x[i + 1];
  }
  return ENERGY_FLOOR + (a0 + a1);
}

void quality_stereo_granule(QualityState& q, int32_t nch, int32_t ms, int32_t is) {
  std::array<float, GRANULE_LINES> sums;
  std::array<float, QUALITY_BANDS> sum_gain{}, sum_energy{}, sum_allowed{};
  const int32_t stereo_end = is ? q.is_band : q.bands;
  if (is) intensity_bands(q, sums, sum_gain, sum_energy, sum_allowed);
  if (ms) {
    QualityChannel& l = q.channel[0];
    QualityChannel& r = q.channel[1];
    for (int32_t i = 0; i < GRANULE_LINES; ++i) {
      const float m = (l.xr[i] + r.xr[i]) * SQRT_HALF3;
      const float d = (l.xr[i] - r.xr[i]) * SQRT_HALF3;
      l.xr[i] = m;
      r.xr[i] = d;
    }
    for (int32_t b = 0; b < stereo_end; ++b) {
      const float a = std::min(l.allowed[b], r.allowed[b]);
      const float el = l.energy[b], er = r.energy[b];
      l.energy[b] = band_energy(l.xr.data(), q.band_start[b], q.band_width[b]);
      r.energy[b] = band_energy(r.xr.data(), q.band_start[b], q.band_width[b]);
      l.allowed[b] = a;
      r.allowed[b] = side_allowed(q, a, el, er, r.energy[b]);
      r.kept_side[b] = r.allowed[b] < a ? 1 : 0;
    }
  }
  if (is) apply_intensity(q, sums, sum_gain, sum_energy, sum_allowed);
  if (nch == 2) q.channel[1].is_band = is ? q.is_band : QUALITY_BANDS;
}

int32_t quality_choose_stereo(Layer3State& s, int32_t first, int32_t end) {
  QualityState& q = quality_stream(s).coder;
  if (!q.joint || s.setup.channels != 2) return 0;
  float gain = 0.0f;
  q.frame_first_demand = 0.0f;
  q.frame_second_demand = 0.0f;
  q.frame_side_above = 0.0f;
  for (int32_t g = first; g < end; ++g) {
    const StereoDemand d = stereo_demand(s, g);
    gain += T.stereo_bias * d.lr - d.ms;
    q.frame_first_demand += d.first;
    q.frame_second_demand += d.second;
    q.frame_side_above += d.side_above;
  }
  return gain > 0.0f ? 1 : 0;
}

void quality_narrow_band(QualityState& q, int32_t granules) {
  if (q.narrow_cutoff_line >= q.own_cutoff_line) return;
  const float first = q.frame_first_demand / static_cast<float>(granules);
  const float second = q.frame_second_demand / static_cast<float>(granules);
  if (q.first_demand_mean < 0.0f) {
    q.first_demand_mean = first;
    q.second_demand_mean = second;
  } else {
    const float w = static_cast<float>(granules) / static_cast<float>(T.wide_share_granules);
    q.first_demand_mean += w * (first - q.first_demand_mean);
    q.second_demand_mean += w * (second - q.second_demand_mean);
  }
  const float share = q.second_demand_mean / std::max(q.first_demand_mean, 1.0f);
  const float depth =
      std::clamp((share - T.wide_share_from) / (T.wide_share_full - T.wide_share_from), 0.0f, 1.0f);
  q.cutoff_line = q.own_cutoff_line -
                  static_cast<int32_t>(std::lround(
                      depth * static_cast<float>(q.own_cutoff_line - q.narrow_cutoff_line)));
}

// Intensity stereo for the frame only where the stream allows it (the lower
// bitrates) and the budget is short: the last granule was not coded far
// under the mask.
int32_t quality_choose_intensity(const Layer3State& s) {
  const QualityState& q = quality_stream(s).coder;
  return q.joint && s.setup.channels == 2 && q.is_band < q.bands &&
                 q.last_lambda > T.intensity_offset_above &&
                 (q.id == 1 || q.frame_side_above > T.lsf_intensity_side_bits)
             ? 1
             : 0;
}

}  // namespace velqa::layer3
