#include "layer3/granule_analysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

#include "layer3/layer3_kernels.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velqa::layer3 {
namespace {

std::array<float, 256> build_pow34_exponent() {
  std::array<float, 256> t{};
  t[0] = 0.0f;  // zeros and denormals count as 0
  for (int32_t e = 1; e < 255; ++e) t[e] = static_cast<float>(std::exp2(0.75 * (e - 127)));
  t[255] = INFINITY;
  return t;
}

// v < 0 ? -v : v (so -0.0 and NaN pass unchanged) and the sign byte
// (v < 0), without a branch: the sign of a line is unpredictable.
inline float strip_sign(float v, uint8_t& sign) {
  const uint32_t negative = v < 0.0f ? 1u : 0u;
  sign = static_cast<uint8_t>(negative);
  return std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ (negative << 31));
}

// Makes x[0..n) non-negative (a sign byte of 1 for each negated value; -0.0
// counts as positive) and returns `energy` plus the sum of their squares.
inline float remove_signs(float* x, uint8_t* s, int32_t n, float energy) {
  for (int32_t i = 0; i < n; ++i) x[i] = strip_sign(x[i], s[i]);
  for (int32_t i = 0; i < n; ++i) energy += x[i] * x[i];
  return energy;
}

void separate_bands(QuantizerState& q, ChannelSpectrum* spectrum, SignBytes* signs, int32_t c,
                    int32_t first_sfb, int32_t end_sfb) {
  const BandTables& b = q.setup.bands;
  for (int32_t sfb = first_sfb; sfb < end_sfb; ++sfb) {
    const int32_t start = b.band_start[sfb];
    q.scratch.band_energy[c][sfb] = remove_signs(
        spectrum[c].data() + start, signs[c].data() + start, b.band_width[sfb], 1e-12f);
  }
}

void allowed_bands(QuantizerState& q, const analysis::Layer3Masking* masking, int32_t c,
                   int32_t end_sfb) {
  for (int32_t sfb = 0; sfb < end_sfb; ++sfb) {
    const analysis::MaskingPair& m = masking[c].band[sfb];
    q.scratch.allowed_db[c][sfb] =
        allowed_noise(q.setup, m.en, m.thm, q.scratch.band_energy[c][sfb], sfb);
  }
}

// Mid/side of the bands below is_start_sfb: energies of L and R, then mid
// into channel 0 and side into channel 1, then the signs.
void mid_side_bands(QuantizerState& q, ChannelSpectrum* spectrum, SignBytes* signs) {
  const BandTables& b = q.setup.bands;
  float* l = spectrum[0].data();
  float* r = spectrum[1].data();
  for (int32_t sfb = 0; sfb < q.setup.is_start_sfb; ++sfb) {
    const int32_t start = b.band_start[sfb];
    const int32_t end = start + b.band_width[sfb];
    float el = 1e-12f;
    float er = 1e-12f;
    for (int32_t i = start; i < end; ++i) {
      el += l[i] * l[i];
      er += r[i] * r[i];
    }
    // One pass: mid and side replace left and right, signs removed.
    uint8_t* sl = signs[0].data();
    uint8_t* sr = signs[1].data();
    for (int32_t i = start; i < end; ++i) {
      const float m = (l[i] + r[i]) * SQRT_HALF3;
      const float d = (l[i] - r[i]) * SQRT_HALF3;
      l[i] = strip_sign(m, sl[i]);
      r[i] = strip_sign(d, sr[i]);
    }
    q.scratch.band_energy[0][sfb] = el;
    q.scratch.band_energy[1][sfb] = er;
  }
}

// Zeroes side pairs that carry less than the band's weight of the pair power.
void zero_weak_side(QuantizerState& q, ChannelSpectrum* spectrum) {
  const BandTables& b = q.setup.bands;
  const float* m = spectrum[0].data();
  float* s = spectrum[1].data();
  for (int32_t sfb = 5; sfb < q.setup.is_start_sfb; ++sfb) {
    const float weight = q.setup.SIDE_ZERO_WEIGHT[sfb];
    const int32_t end = b.band_start[sfb] + b.band_width[sfb];
    for (int32_t j = b.band_start[sfb]; j < end; j += 2) {
      const float ps = s[j] * s[j] + s[j + 1] * s[j + 1];
      const float pm = m[j] * m[j] + m[j + 1] * m[j + 1];
      // Cleared by a mask, not a branch: the outcome is unpredictable.
      const uint32_t keep = ps < weight * (ps + pm) ? 0u : ~0u;
      s[j] = std::bit_cast<float>(std::bit_cast<uint32_t>(s[j]) & keep);
      s[j + 1] = std::bit_cast<float>(std::bit_cast<uint32_t>(s[j + 1]) & keep);
    }
  }
}

int32_t intensity_position(const QuantizerSetup& setup, float el, float er) {
  if (er < el) {
    const int32_t v = setup.IS_RATIO_TABLE[static_cast<int32_t>(32.0f * er / el + 0.5f)];
    return setup.id == 1 ? 6 - v : v;
  }
  const int32_t v = setup.IS_RATIO_TABLE[static_cast<int32_t>(32.0f * el / er + 0.5f)];
  if (setup.id == 1) return v;
  return v > 0 ? v - 1 : 0;
}

// Intensity bands: L + R into channel 0 with an energy-preserving gain, the
// allowed noise of the pair, and the positions into scalefactors[1].
void intensity_bands(QuantizerState& q, ChannelSpectrum* spectrum,
                     const analysis::Layer3Masking* masking, SignBytes* signs) {
  const BandTables& b = q.setup.bands;
  float* l = spectrum[0].data();
  const float* r = spectrum[1].data();
  for (int32_t sfb = q.setup.is_start_sfb; sfb < q.setup.nsfb[0]; ++sfb) {
    const int32_t start = b.band_start[sfb];
    const int32_t width = b.band_width[sfb];
    // The three sums run in line order, interleaved in one pass.
    float el = 1e-12f;
    float er = 1e-12f;
    float es = 1.0f;
    uint8_t* sl = signs[0].data();
    for (int32_t i = start; i < start + width; ++i) {
      const float li = l[i];
      const float ri = r[i];
      el += li * li;
      er += ri * ri;
      const float sum = li + ri;
      const float v = strip_sign(sum, sl[i]);
      l[i] = v;
      es += v * v;
    }
    q.scratch.band_energy[0][sfb] = el;
    q.scratch.band_energy[1][sfb] = er;
    float gain;
    if (q.setup.id == 1) {
      gain = std::min(std::sqrt((el + er + 2.0f * std::sqrt(el * er)) / es), 1.5f);
    } else {
      gain = std::min(std::sqrt(std::max(el, er) / es), 1.2f);
    }
    for (int32_t i = start; i < start + width; ++i) l[i] *= gain;
    const analysis::MaskingPair& m0 = masking[0].band[sfb];
    const analysis::MaskingPair& m1 = masking[1].band[sfb];
    q.scratch.allowed_db[0][sfb] =
        allowed_noise(q.setup, m0.en + m1.en, m0.thm + m1.thm, el + er, sfb);
    q.scratch.scalefactors[1][sfb] = intensity_position(q.setup, el, er);
  }
}

}  // namespace

const std::array<float, 256>& pow34_exponent_table() {
  static const std::array<float, 256> table = build_pow34_exponent();
  return table;
}

void pow34(const float* in, float* out, int32_t n) {
  const std::array<float, 256>& exponent = pow34_exponent_table();
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t b = std::bit_cast<uint32_t>(in[i]);
    const float m = std::bit_cast<float>((b & 0x7FFFFFu) | 0x3F800000u);
    const Pow34Segment& seg = POW34_SEGMENTS[(b >> 19) & 15u];
    out[i] = (m * seg.slope + seg.offset) * exponent[(b >> 23) & 255u];
  }
}

#if defined(__SSE2__)
// A segment is two adjacent floats (one 8-byte load).
static_assert(sizeof(Pow34Segment) == 8 && offsetof(Pow34Segment, slope) == 4);

void pow34_sse2(const float* in, float* out, int32_t n) {
  const std::array<float, 256>& exponent = pow34_exponent_table();
  const __m128i mantissa = _mm_set1_epi32(0x7FFFFF);
  const __m128i one = _mm_set1_epi32(0x3F800000);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i b = _mm_castps_si128(_mm_loadu_ps(in + i));
    const __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(b, mantissa), one));
    // The table lookups of the four lanes (no gather in SSE2).
    alignas(16) uint32_t seg[4];
    alignas(16) uint32_t ex[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(seg),
                    _mm_and_si128(_mm_srli_epi32(b, 19), _mm_set1_epi32(15)));
    _mm_store_si128(reinterpret_cast<__m128i*>(ex),
                    _mm_and_si128(_mm_srli_epi32(b, 23), _mm_set1_epi32(255)));
    // Each segment's (offset, slope) in one 8-byte load, then transposed.
    const auto pair = [&](uint32_t k) {
      return _mm_castsi128_ps(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&POW34_SEGMENTS[k])));
    };
    const __m128 p01 = _mm_unpacklo_ps(pair(seg[0]), pair(seg[1]));  // o0 o1 s0 s1
    const __m128 p23 = _mm_unpacklo_ps(pair(seg[2]), pair(seg[3]));  // o2 o3 s2 s3
    const __m128 offset = _mm_movelh_ps(p01, p23);
    const __m128 slope = _mm_movehl_ps(p23, p01);
    const __m128 scale =
        _mm_set_ps(exponent[ex[3]], exponent[ex[2]], exponent[ex[1]], exponent[ex[0]]);
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(m, slope), offset), scale));
  }
  pow34(in + i, out + i, n - i);
}
#endif

float allowed_noise(const QuantizerSetup& setup, float energy_psy, float threshold_psy,
                    float band_energy, int32_t sfb) {
  const float r = energy_psy / ((1e-4f * band_energy + 0.1f) * threshold_psy);
  // A NaN ratio (no energy and no threshold) counts as nothing to code.
  if (!(r >= 1e-10f)) return 100.0f;
  return -10.0f * std::log10(r) - setup.bands.width_db[sfb];
}

void analyze_separate(QuantizerState& q, ChannelSpectrum* spectrum,
                      const analysis::Layer3Masking* masking, SignBytes* signs) {
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    separate_bands(q, spectrum, signs, c, 0, q.scratch.call_nsfb[c]);
  }
  for (int32_t c = 0; c < q.scratch.call_channels; ++c)
    allowed_bands(q, masking, c, q.scratch.call_nsfb[c]);
}

void analyze_joint(QuantizerState& q, ChannelSpectrum* spectrum,
                   const analysis::Layer3Masking* masking, SignBytes* signs, int32_t ms_flag) {
  const int32_t is_start = q.setup.is_start_sfb;
  if (ms_flag) {
    mid_side_bands(q, spectrum, signs);
    zero_weak_side(q, spectrum);
  } else {
    separate_bands(q, spectrum, signs, 0, 0, is_start);
    separate_bands(q, spectrum, signs, 1, 0, is_start);
  }
  intensity_bands(q, spectrum, masking, signs);
  allowed_bands(q, masking, 0, is_start);
  allowed_bands(q, masking, 1, is_start);
  if (ms_flag) {
    for (int32_t sfb = 0; sfb < is_start; ++sfb) {
      const float mean = 0.5f * (q.scratch.allowed_db[0][sfb] + q.scratch.allowed_db[1][sfb]);
      q.scratch.allowed_db[0][sfb] = mean;
      q.scratch.allowed_db[1][sfb] = mean;
    }
  }
}

void measure_peaks(QuantizerState& q, const ChannelSpectrum* spectrum) {
  const BandTables& b = q.setup.bands;
  q.scratch.granule_peak34 = 0.0f;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    const int32_t n = q.scratch.call_nsfb[c];
    q.setup.kernels->pow34(spectrum[c].data(), q.scratch.xr34[c].data(), b.band_start[n]);
    for (int32_t sfb = 0; sfb < n; ++sfb) {
      const float* v = q.scratch.xr34[c].data() + b.band_start[sfb];
      float peak = 0.0f;
      for (int32_t i = 0; i < b.band_width[sfb]; ++i) peak = v[i] > peak ? v[i] : peak;
      q.scratch.band_peak34[c][sfb] = peak;
      q.scratch.granule_peak34 = std::max(q.scratch.granule_peak34, peak);
      int32_t zero = 0;
      if (peak >= ZERO_PEAK_MIN) {
        // Capped so that every step stays one that global_gain can carry
        // (reached only by peaks far beyond 16-bit input).
        const float z = std::log(peak) * ZERO_STEP_K + ZERO_STEP_C;
        zero = z < static_cast<float>(MAX_STEP) ? static_cast<int32_t>(z) : MAX_STEP;
      }
      q.scratch.zero_step[c][sfb] = zero;
    }
  }
}

}  // namespace velqa::layer3
