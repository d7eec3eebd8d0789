// Quality coder, stereo decisions: left/right or mid/side per frame by the
// bits each needs at the mask, the side bands kept for the stereo image,
// and intensity stereo where the budget is short.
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

// Intensity bands (from q.is_band), left and right loaded: the gain that
// gives the sum L + R the energy (sqrt(el) + sqrt(er))^2 (a decoder splits
// it by the position back into el and er), the position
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
    const float target = el + er + 2.0f * std::sqrt(el * er);
    gain[b] = std::min(std::sqrt(target / es), T.intensity_gain_cap);
    energy[b] = gain[b] * gain[b] * es;
    allowed[b] = energy[b] * std::min(l.allowed[b] / el, r.allowed[b] / er);
    const double angle =
        std::atan2(std::sqrt(static_cast<double>(el)), std::sqrt(static_cast<double>(er)));
    r.is_pos[b] = std::clamp(
        static_cast<int32_t>(std::lround(angle * POSITIONS_PER_HALF_TURN / std::numbers::pi)), 0,
        LAST_POSITION);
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

// Demand of left/right against mid/side for granule g: the bits each needs
// to code its bands at the allowed noise.
float stereo_gain(const Layer3State& s, int32_t g) {
  const QualityState& q = quality_stream(s).coder;
  const auto& spectrum = s.spectrum.values[static_cast<size_t>(g)];
  const float* l = spectrum[0].data();
  const float* r = spectrum[1].data();
  float lr = 0.0f, ms = 0.0f;
  for (int32_t b = 0; b < q.bands; ++b) {
    const int32_t start = q.band_start[b], w = q.band_width[b];
    float el = ENERGY_FLOOR, er = ENERGY_FLOOR, em = ENERGY_FLOOR, es = ENERGY_FLOOR;
    for (int32_t i = start; i < std::min(start + w, q.cutoff_line); ++i) {
      el += l[i] * l[i];
      er += r[i] * r[i];
      const float sum = l[i] + r[i], dif = l[i] - r[i];
      em += 0.5f * sum * sum;
      es += 0.5f * dif * dif;
    }
    const float al = el * q.ratio[static_cast<size_t>(g)][0][static_cast<size_t>(b)];
    const float ar = er * q.ratio[static_cast<size_t>(g)][1][static_cast<size_t>(b)];
    const float a = std::min(al, ar);
    lr += band_demand(el, al, w) + band_demand(er, ar, w);
    ms += band_demand(em, a, w) + band_demand(es, side_allowed(q, a, el, er, es), w);
  }
  return T.stereo_bias * lr - ms;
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

int32_t quality_choose_stereo(const Layer3State& s, int32_t first, int32_t end) {
  if (!quality_stream(s).coder.joint || s.setup.channels != 2) return 0;
  float gain = 0.0f;
  for (int32_t g = first; g < end; ++g) gain += stereo_gain(s, g);
  return gain > 0.0f ? 1 : 0;
}

// Intensity stereo for the frame only where the stream allows it (the lower
// bitrates) and the budget is short: the last granule was not coded far
// under the mask.
int32_t quality_choose_intensity(const Layer3State& s) {
  const QualityState& q = quality_stream(s).coder;
  return q.joint && s.setup.channels == 2 && q.is_band < q.bands &&
                 q.last_lambda > T.intensity_offset_above
             ? 1
             : 0;
}

}  // namespace velqa::layer3
