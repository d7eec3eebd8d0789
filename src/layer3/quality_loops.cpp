// Quality coder, frame loops: the model for the frame's granules, the stereo
// choice, the bit budget of each granule by demand and the reservoir, the
// offset search, and the writing of scalefactors and Huffman data.
#include <algorithm>
#include <cassert>
#include <cmath>
#ifdef VELQA_QUALITY_TRACE
#include <cstdio>
#include <cstdlib>
#endif

#include "layer3/granule_loops.h"
#include "layer3/huffman.h"
#include "layer3/layer3_state.h"
#include "layer3/quality_coder.h"

namespace velqa::layer3 {
namespace {

constexpr float kInvSqrt2 = 0.70710678f;
// Offsets searched, in steps of 1.13 dB of noise against the mask.
constexpr int32_t kLambdaMin = -64;
constexpr int32_t kLambdaMax = 96;
// A channel's part2_3_length field holds 12 bits.
constexpr int32_t kChannelBitCap = 4095;

// Masking ratio (threshold / energy) of band b, band 21 taking band 20's.
float mask_ratio(const analysis::Layer3Masking& m, int32_t b) {
  const analysis::MaskingPair& p = m.band[static_cast<size_t>(std::min(b, 20))];
  const float r = p.thm / p.en;
  return r >= 0.0f && r < 1e30f ? r : 1.0f;
}

float band_energy(const float* x, int32_t start, int32_t width) {
  float e = 1e-12f;
  for (int32_t i = start; i < start + width; ++i) e += x[i] * x[i];
  return e;
}

// Perceptual entropy of a band, bits.
inline float band_demand(float energy, float allowed, int32_t width) {
  return energy > allowed ? 0.5f * static_cast<float>(width) * std::log2(energy / allowed) : 0.0f;
}

// Loads granule g of the stream's channels into the records, as left/right
// or mid/side, with energies and allowed noise. With mid/side both channels
// take the smaller allowed noise of left and right (safe for either output).
void load_granule(Layer3State& s, int32_t g, int32_t ms) {
  QualityState& q = s.quality;
  const int32_t nch = s.setup.channels;
  const auto& spectrum = s.spectrum.values[static_cast<size_t>(g)];
  for (int32_t c = 0; c < nch; ++c) {
    QualityChannel& ch = q.channel[static_cast<size_t>(c)];
    std::copy(spectrum[static_cast<size_t>(c)].begin(), spectrum[static_cast<size_t>(c)].end(), ch.xr.begin());
    for (int32_t i = q.cutoff_line; i < GRANULE_LINES; ++i) ch.xr[i] = 0.0f;
    for (int32_t b = 0; b < q.bands; ++b) {
      ch.energy[b] = band_energy(ch.xr.data(), q.band_start[b], q.band_width[b]);
      ch.allowed[b] = ch.energy[b] * mask_ratio(q.masking[static_cast<size_t>(g)][static_cast<size_t>(c)], b);
    }
  }
  if (ms) {
    QualityChannel& l = q.channel[0];
    QualityChannel& r = q.channel[1];
    for (int32_t i = 0; i < GRANULE_LINES; ++i) {
      const float m = (l.xr[i] + r.xr[i]) * kInvSqrt2;
      const float d = (l.xr[i] - r.xr[i]) * kInvSqrt2;
      l.xr[i] = m;
      r.xr[i] = d;
    }
    for (int32_t b = 0; b < q.bands; ++b) {
      const float a = std::min(l.allowed[b], r.allowed[b]);
      l.energy[b] = band_energy(l.xr.data(), q.band_start[b], q.band_width[b]);
      r.energy[b] = band_energy(r.xr.data(), q.band_start[b], q.band_width[b]);
      l.allowed[b] = r.allowed[b] = a;
    }
  }
  for (int32_t c = 0; c < nch; ++c) {
    quality_prepare(q, q.channel[static_cast<size_t>(c)], q.masking[static_cast<size_t>(g)][static_cast<size_t>(c)]);
  }
}

// Demand of left/right against mid/side for granule g: the bits each needs
// to code its bands at the allowed noise.
float stereo_gain(const Layer3State& s, int32_t g) {
  const QualityState& q = s.quality;
  const auto& spectrum = s.spectrum.values[static_cast<size_t>(g)];
  const float* l = spectrum[0].data();
  const float* r = spectrum[1].data();
  float lr = 0.0f, ms = 0.0f;
  for (int32_t b = 0; b < q.bands; ++b) {
    const int32_t start = q.band_start[b], w = q.band_width[b];
    float el = 1e-12f, er = 1e-12f, em = 1e-12f, es = 1e-12f;
    for (int32_t i = start; i < std::min(start + w, q.cutoff_line); ++i) {
      el += l[i] * l[i];
      er += r[i] * r[i];
      const float sum = l[i] + r[i], dif = l[i] - r[i];
      em += 0.5f * sum * sum;
      es += 0.5f * dif * dif;
    }
    const float al = el * mask_ratio(q.masking[static_cast<size_t>(g)][0], b);
    const float ar = er * mask_ratio(q.masking[static_cast<size_t>(g)][1], b);
    const float a = std::min(al, ar);
    lr += band_demand(el, al, w) + band_demand(er, ar, w);
    ms += band_demand(em, a, w) + band_demand(es, a, w);
  }
  return lr - ms;
}

int32_t evaluate_all(Layer3State& s, int32_t nch, int32_t lambda) {
  int32_t bits = 0;
  for (int32_t c = 0; c < nch; ++c) bits += quality_evaluate(s.quality, s.quality.channel[static_cast<size_t>(c)], lambda);
  return bits;
}

// The finest common offset whose bits fit `target`; the channels are left
// evaluated at it, each within its 12-bit field.
void fit_granule(Layer3State& s, int32_t nch, int32_t target, int32_t b0) {
  int32_t fit, miss;  // an offset that fits, one that does not
  if (b0 <= target) {
    fit = 0;
    miss = kLambdaMin - 1;
    if (evaluate_all(s, nch, kLambdaMin) <= target) fit = kLambdaMin, miss = fit;
  } else {
    fit = kLambdaMax;
    miss = 0;
  }
  while (fit - miss > 1) {
    const int32_t mid = miss + (fit - miss) / 2;
    if (evaluate_all(s, nch, mid) <= target) fit = mid; else miss = mid;
  }
  evaluate_all(s, nch, fit);
  for (int32_t c = 0; c < nch; ++c) {
    QualityChannel& ch = s.quality.channel[static_cast<size_t>(c)];
    for (int32_t l = fit + 1; ch.part2_bits + ch.huffman_bits > kChannelBitCap && l <= kLambdaMax; ++l)
      quality_evaluate(s.quality, ch, l);
  }
}

// Codes granule g (channels loaded) within [low, high] bits, aiming at the
// bits its bands need at the allowed noise.
void code_granule_quality(Layer3State& s, int32_t nch, int32_t low, int32_t high) {
  const int32_t b0 = evaluate_all(s, nch, 0);
  const int32_t target = std::max(std::min(b0, high), std::min(low, high));
  fit_granule(s, nch, std::max(target, 0), b0);
#ifdef VELQA_QUALITY_TRACE
  if (getenv("QDEBUG")) {
    fprintf(stderr, "G b0 %d low %d high %d target %d lam %d %d bits %d %d gg %d %d sc %d %d pre %d %d\n", b0, low, high, target,
      s.quality.channel[0].lambda, s.quality.channel[1].lambda,
      s.quality.channel[0].part2_bits + s.quality.channel[0].huffman_bits,
      s.quality.channel[1].part2_bits + s.quality.channel[1].huffman_bits,
      s.quality.channel[0].global_gain, s.quality.channel[1].global_gain,
      s.quality.channel[0].scalefac_scale, s.quality.channel[1].scalefac_scale,
      s.quality.channel[0].preflag, s.quality.channel[1].preflag);
    if (getenv("QDEBUG")[0] == '3') {
      for (int l = -10; l <= 10; ++l) fprintf(stderr, " %d:%d", l, evaluate_all(s, nch, l));
      fprintf(stderr, "\n");
      evaluate_all(s, nch, s.quality.channel[0].lambda);
    }
    if (getenv("QDEBUG")[0] == '2') {
      const QualityChannel& ch = s.quality.channel[0];
      for (int b = 0; b < ch.bands; ++b)
        fprintf(stderr, "  b%2d E %7.1f A/E %6.1f step0 %4d zero %4d min %4d step %4d sf %2d coded %d\n", b,
          10*log10(ch.energy[b]), 10*log10(ch.allowed[b]/ch.energy[b]), ch.step0[b], ch.zero_step[b], ch.min_step[b], ch.step[b], ch.sf[b], ch.coded[b]);
    }
  }
#endif
}

// Writes the coded channels of granule g; returns the bits written.
int32_t write_granule(Layer3State& s, int32_t g, int32_t nch) {
  QualityState& q = s.quality;
  const int32_t before = writer_position(s.writer);
  for (int32_t c = 0; c < nch; ++c) {
    QualityChannel& ch = q.channel[static_cast<size_t>(c)];
    quality_side_info(q, ch);
    GranuleInfo& gi = s.side_info.granule_info[static_cast<size_t>(g)][static_cast<size_t>(c)];
    gi = ch.info;
    ScalefactorRecord& record = s.scalefactors[static_cast<size_t>(g)][static_cast<size_t>(c)];
    std::copy_n(ch.sf.begin(), LONG_BANDS, record.long_sf.begin());
    if (!gi.write_flag) {
      gi.scalefac_compress = 0;
      gi.part2_3_length = 0;
      continue;
    }
    gi.scalefac_compress = q.id == 1 ? write_scalefactors_mpeg1(s.writer, record)
                                     : write_scalefactors_mpeg2(s.writer, record, 0, LONG_BANDS);
    gi.part2_3_length = write_huffman(s.writer, gi, ch.ix, ch.signs);
    assert(gi.part2_3_length == ch.part2_bits + ch.huffman_bits);
  }
  return writer_position(s.writer) - before;
}

void run_model(Layer3State& s, int32_t g) {
  s.psy_granule(s, g);
  for (int32_t c = 0; c < s.setup.channels; ++c)
    s.quality.masking[static_cast<size_t>(g)][static_cast<size_t>(c)] = s.masking[static_cast<size_t>(c)];
}

int32_t choose_stereo(const Layer3State& s, int32_t first, int32_t end) {
  if (!s.quality.joint || s.setup.channels != 2) return 0;
  float gain = 0.0f;
  for (int32_t g = first; g < end; ++g) gain += stereo_gain(s, g);
  return gain > 0.0f ? 1 : 0;
}

// Start, short and stop granules: the switched coder, with the bits they
// need at the allowed noise within [low, high] (attacks draw on the reservoir).
int32_t code_switched_quality(Layer3State& s, int32_t g, int32_t nch, int32_t ms, int32_t low,
                              int32_t high) {
  // The offset of the last long granule: what the budget affords now.
  const SwitchedBudget budget{low, high, high, s.quality.channel[0].lambda};
  return code_switched_channels(s, g, 0, nch, ms, s.quality.masking[static_cast<size_t>(g)].data(),
                                budget, s.quality.cutoff_line, false);
}

}  // namespace

int32_t quality_frame_mpeg1(Layer3State& s, int32_t) {
  const Layer3Setup& st = s.setup;
  const int32_t nch = st.channels;
  switching_filterbank_frame(s);
  run_model(s, 0);
  run_model(s, 1);
  const int32_t ms = choose_stereo(s, 0, 2);
  const int32_t max_bits = 8 * s.budget.byte_max;
  const int32_t min_bits = 8 * s.budget.byte_min;
  const int32_t mean = 4 * s.budget.slot_bytes;  // one granule's share of the slot
  int32_t used = 0;
  for (int32_t g = 0; g < 2; ++g) {
    s.granule_index = g;
    load_granule(s, g, ms);
    const int32_t avail = max_bits - used;
    // The first granule leaves the second at least a mean share.
    const int32_t spare = g == 0 ? avail - 2 * mean : avail - mean;
    int32_t high = mean + (spare * 3) / 5;
    if (g == 0) high = std::min(high, avail - mean);
    high = std::min({high, avail, nch * kChannelBitCap});
    const int32_t low = g == 0 ? (min_bits + 1) / 2 : min_bits - used;
    if (granule_is_switched(s, g)) {
      used += code_switched_quality(s, g, nch, ms, low, high);
      continue;
    }
    code_granule_quality(s, nch, low, high);
    used += write_granule(s, g, nch);
  }
  return ms;
}

int32_t quality_frame_mpeg2(Layer3State& s, int32_t g) {
  const Layer3Setup& st = s.setup;
  const int32_t nch = st.channels;
  switching_filterbank_granule(s, g);
  run_model(s, g);
  const int32_t ms = choose_stereo(s, g, g + 1);
  s.granule_index = g;
  load_granule(s, g, ms);
  const int32_t max_bits = 8 * s.budget.byte_max;
  const int32_t mean = 8 * s.budget.slot_bytes;
  const int32_t high = std::min({mean + ((max_bits - mean) * 3) / 5, max_bits, nch * kChannelBitCap});
  if (granule_is_switched(s, g)) {
    code_switched_quality(s, g, nch, ms, 8 * s.budget.byte_min, high);
    return ms;
  }
  code_granule_quality(s, nch, 8 * s.budget.byte_min, high);
  write_granule(s, g, nch);
  return ms;
}

}  // namespace velqa::layer3
