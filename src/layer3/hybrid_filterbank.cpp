#include "layer3/hybrid_filterbank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/analysis_kernels.h"
#include "analysis/table_math.h"
#include "layer3/layer3_kernels.h"

namespace velqa::layer3 {
namespace {

namespace tm = analysis::table_math;

constexpr int32_t SLOTS = 18;
constexpr int32_t MAX_BAND_LIMIT = 30;

// The standard's alias-reduction coefficients c_i.
constexpr std::array<long double, 8> ALIAS_C = {-0.6L,   -0.535L, -0.33L,   -0.185L,
                                                -0.095L, -0.041L, -0.0142L, -0.0037L};

constexpr std::array<float, 36> make_mdct_window() {
  // The 1/9 of the folded MDCT, as the single-precision constant 0.11111111.
  constexpr long double NINTH = static_cast<long double>(0.11111111f);
  std::array<float, 36> w{};
  for (int32_t n = 0; n < 36; ++n) {
    const long double v = tm::sin_pi_ratio(2 * n + 1, 72) * NINTH;
    w[n] = static_cast<float>(n < 9 ? v : -v);
  }
  return w;
}

// Start (type 1) and stop (type 3) windows: the long sine on one half, on
// the other a flat part, the 12-sample short sine slope and zeros.
constexpr std::array<float, 36> make_switch_window(bool start) {
  constexpr long double NINTH = static_cast<long double>(0.11111111f);
  std::array<float, 36> w{};
  for (int32_t n = 0; n < 36; ++n) {
    const int32_t m = start ? n : 35 - n;  // the stop window mirrors the start window
    long double v = 0.0L;
    if (m < 18) {
      v = tm::sin_pi_ratio(2 * m + 1, 72);
    } else if (m < 24) {
      v = 1.0L;
    } else if (m < 30) {
      v = tm::sin_pi_ratio(2 * (m - 18) + 1, 24);
    }
    v *= NINTH;
    w[n] = static_cast<float>(n < 9 ? v : -v);
  }
  return w;
}

// Short-block MDCT of 12 samples, 6 lines, with the short sine window and the
// factor 1/3 (the short counterpart of the long block's 1/9):
// SHORT_MDCT[k][n] = sin(pi/12 (n + 0.5)) cos(pi/24 (2n + 7)(2k + 1)) / 3.
constexpr std::array<std::array<float, 12>, 6> make_short_mdct() {
  std::array<std::array<float, 12>, 6> t{};
  for (int32_t k = 0; k < 6; ++k) {
    for (int32_t n = 0; n < 12; ++n) {
      t[k][n] = static_cast<float>(tm::sin_pi_ratio(2 * n + 1, 24) *
                                   tm::cos_pi_ratio((2 * n + 7) * (2 * k + 1), 24) / 3.0L);
    }
  }
  return t;
}
constexpr std::array<std::array<float, 12>, 6> SHORT_MDCT = make_short_mdct();

constexpr std::array<float, 8> make_alias(bool ca) {
  std::array<float, 8> t{};
  for (int32_t i = 0; i < 8; ++i) {
    const long double root = tm::sqrt_ld(1.0L + ALIAS_C[i] * ALIAS_C[i]);
    t[i] = static_cast<float>((ca ? ALIAS_C[i] : 1.0L) / root);
  }
  return t;
}

constexpr Dct4Tables make_dct4_tables() {
  Dct4Tables t{};
  for (int32_t i = 0; i < 18; ++i)
    t.pre[i] = static_cast<float>(2.0L * tm::cos_pi_ratio(2 * i + 1, 72));
  for (int32_t i = 0; i < 9; ++i)
    t.odd[i] = static_cast<float>(2.0L * tm::cos_pi_ratio(2 * i + 1, 36));
  for (int32_t k = 0; k < 9; ++k) {
    for (int32_t l = 0; l < 4; ++l) {
      t.dct9[4 * k + l] = static_cast<float>(tm::cos_pi_ratio((2 * l + 1) * (2 * k), 36));
    }
  }
  return t;
}

// The transform runs on L subbands side by side: value v of lane l sits at
// [v * L + l], and every step applies the same operation to each lane, so a
// lane's result does not depend on L.

// 9-point DCT-II C[j] = sum z[n] cos((2n + 1) 2j pi / 36) from the pairs
// (n, 8 - n): even j use the sums, odd j the differences; the middle term
// z[4] has the factor cos(j pi / 2).
template <int32_t L>
inline void dct9(const float* z, float* c, const float* table) {
  float p[4 * L];
  float q[4 * L];
  for (int32_t n = 0; n < 4; ++n) {
    for (int32_t l = 0; l < L; ++l) {
      p[n * L + l] = z[n * L + l] + z[(8 - n) * L + l];
      q[n * L + l] = z[n * L + l] - z[(8 - n) * L + l];
    }
  }
  for (int32_t j = 0; j < 9; ++j) {
    const float* t = table + 4 * j;
    const float* pq = j % 2 == 0 ? p : q;
    for (int32_t l = 0; l < L; ++l) {
      float sum = t[0] * pq[l] + t[1] * pq[L + l] + t[2] * pq[2 * L + l] + t[3] * pq[3 * L + l];
      if (j % 4 == 0) sum += z[4 * L + l];
      if (j % 4 == 2) sum -= z[4 * L + l];
      c[j * L + l] = sum;
    }
  }
}

// 18-point DCT-IV of L lanes (see dct4_18).
template <int32_t L>
inline void dct4_lanes(const float* u, float* x) {
  const Dct4Tables& t = DCT4_TABLES;
  // u'[n] = 2 cos((2n + 1) pi / 72) u[n]; its 18-point DCT-II V has the even
  // outputs from the pair sums and the odd ones from the weighted differences.
  float sums[9 * L];
  float diffs[9 * L];
  for (int32_t n = 0; n < 9; ++n) {
    for (int32_t l = 0; l < L; ++l) {
      const float lo = t.pre[n] * u[n * L + l];
      const float hi = t.pre[17 - n] * u[(17 - n) * L + l];
      sums[n * L + l] = lo + hi;
      diffs[n * L + l] = (lo - hi) * t.odd[n];
    }
  }
  float even[9 * L];
  float w[9 * L];
  dct9<L>(sums, even, t.dct9.data());
  dct9<L>(diffs, w, t.dct9.data());
  // V[1] = W[0] / 2, V[2j + 1] = W[j] - V[2j - 1]; X[0] = V[0] / 2,
  // X[k] = V[k] - X[k - 1].
  for (int32_t l = 0; l < L; ++l) {
    float odd = w[l] * 0.5f;
    float prev = even[l] * 0.5f;
    x[l] = prev;
    prev = odd - prev;
    x[L + l] = prev;
    for (int32_t j = 1; j < 9; ++j) {
      prev = even[j * L + l] - prev;
      x[2 * j * L + l] = prev;
      odd = w[j * L + l] - odd;
      prev = odd - prev;
      x[(2 * j + 1) * L + l] = prev;
    }
  }
}

// L subbands from `sb`: window and fold each 36-sample block (previous
// granule, then the new one) into 18 values, transform, store the lines.
template <int32_t L>
inline void mdct_long(const float* prev, const float* fresh, float* out) {
  const float* w = MDCT_WINDOW.data();
  float u[18 * L];
  for (int32_t l = 0; l < L; ++l) {
    const float* p = prev + 18 * l;
    const float* f = fresh + 18 * l;
    for (int32_t i = 0; i < 9; ++i) {
      u[i * L + l] = w[26 - i] * f[8 - i] + w[27 + i] * f[9 + i];
      u[(9 + i) * L + l] = w[i] * p[i] + w[17 - i] * p[17 - i];
    }
  }
  float x[18 * L];
  dct4_lanes<L>(u, x);
  for (int32_t l = 0; l < L; ++l) {
    for (int32_t k = 0; k < 18; ++k) out[18 * l + k] = x[k * L + l];
  }
}

void alias_reduce(float* x, int32_t band_limit) {
  for (int32_t sb = 1; sb < band_limit; ++sb) {
    float* below = x + 18 * sb - 1;
    float* above = x + 18 * sb;
    for (int32_t i = 0; i < 8; ++i) {
      const float a = below[-i];
      const float b = above[i];
      below[-i] = a * ALIAS_CS[i] + b * ALIAS_CA[i];
      above[i] = b * ALIAS_CS[i] - a * ALIAS_CA[i];
    }
  }
  // The subband above the band limit counts as zero.
  float* top = x + 18 * band_limit - 1;
  for (int32_t i = 0; i < 8; ++i) top[-i] *= ALIAS_CS[i];
}

// Polyphase analysis of one granule into half 1 - granule and its frequency
// inversion; returns the new half.
float* analyze_and_invert(const HybridState& state, const input::ChannelBuffer& samples,
                          analysis::SubbandBuffer& subbands, int32_t granule, int32_t ch) {
  float* fresh = subbands.layer3_half(ch, 1 - granule);
  state.polyphase(samples.data() + (granule == 0 ? 576 : 0), fresh);
  const int32_t inverted = 2 * ((state.band_limit + 1) / 2);
  for (int32_t sb = 1; sb < inverted; sb += 2) {
    for (int32_t t = 1; t < SLOTS; t += 2) fresh[18 * sb + t] = -fresh[18 * sb + t];
  }
  return fresh;
}

void granule_channel_typed(const HybridState& state, const input::ChannelBuffer& samples,
                           analysis::SubbandBuffer& subbands, ChannelSpectrum& spectrum,
                           int32_t granule, int32_t ch, int32_t block_type) {
  const int32_t band_limit = state.band_limit;
  const float* fresh = analyze_and_invert(state, samples, subbands, granule, ch);
  const float* prev = subbands.layer3_half(ch, granule);
  float* x = spectrum.data();
  for (int32_t sb = 0; sb < band_limit; ++sb)
    mdct_block(prev + 18 * sb, fresh + 18 * sb, block_type, x + 18 * sb);
  if (block_type != kShortBlock) alias_reduce(x, band_limit);
}

void granule_channel(const HybridState& state, const input::ChannelBuffer& samples,
                     analysis::SubbandBuffer& subbands, ChannelSpectrum& spectrum, int32_t granule,
                     int32_t ch) {
  const int32_t band_limit = state.band_limit;
  float* fresh = subbands.layer3_half(ch, 1 - granule);
  const float* prev = subbands.layer3_half(ch, granule);
  state.polyphase(samples.data() + (granule == 0 ? 576 : 0), fresh);
  // Frequency inversion of the new half: odd slots of odd subbands, up to
  // the even count at or above the band limit.
  const int32_t inverted = 2 * ((band_limit + 1) / 2);
  for (int32_t sb = 1; sb < inverted; sb += 2) {
    for (int32_t t = 1; t < SLOTS; t += 2) fresh[18 * sb + t] = -fresh[18 * sb + t];
  }
  float* x = spectrum.data();
  int32_t sb = 0;
  for (; sb + 4 <= band_limit; sb += 4)
    state.mdct_long_4(prev + 18 * sb, fresh + 18 * sb, x + 18 * sb);
  for (; sb < band_limit; ++sb) mdct_long<1>(prev + 18 * sb, fresh + 18 * sb, x + 18 * sb);
  alias_reduce(x, band_limit);
}

}  // namespace

constexpr std::array<float, 36> MDCT_WINDOW = make_mdct_window();
constexpr std::array<float, 36> START_WINDOW = make_switch_window(true);
constexpr std::array<float, 36> STOP_WINDOW = make_switch_window(false);
constexpr std::array<float, 8> ALIAS_CS = make_alias(false);
constexpr std::array<float, 8> ALIAS_CA = make_alias(true);
constexpr Dct4Tables DCT4_TABLES = make_dct4_tables();

void dct4_18(const float* u, float* x) { dct4_lanes<1>(u, x); }

void mdct_long_4_scalar(const float* prev, const float* fresh, float* out) {
  mdct_long<4>(prev, fresh, out);
}

#if defined(__SSE2__)
namespace {

// Lanes n .. n + 3 of four rows 18 apart: (row[0][n + j], ..., row[3][n + j]) in v[j].
inline void gather4x4(const float* rows, int32_t n, __m128* v) {
  v[0] = _mm_loadu_ps(rows + n);
  v[1] = _mm_loadu_ps(rows + 18 + n);
  v[2] = _mm_loadu_ps(rows + 36 + n);
  v[3] = _mm_loadu_ps(rows + 54 + n);
  _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
}

// Values n and n + 1 of the four rows.
inline void gather4x2(const float* rows, int32_t n, __m128* v) {
  const __m128 a = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(rows + n)));
  const __m128 b = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(rows + 18 + n)));
  const __m128 c = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(rows + 36 + n)));
  const __m128 d = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(rows + 54 + n)));
  const __m128 ab = _mm_unpacklo_ps(a, b);  // a0 b0 a1 b1
  const __m128 cd = _mm_unpacklo_ps(c, d);  // c0 d0 c1 d1
  v[0] = _mm_movelh_ps(ab, cd);
  v[1] = _mm_movehl_ps(cd, ab);
}

inline __m128 k(float c) { return _mm_set1_ps(c); }

// 9-point DCT-II of dct9 on four lanes.
inline void dct9_4(const __m128* z, __m128* c) {
  const float* table = DCT4_TABLES.dct9.data();
  __m128 p[4];
  __m128 q[4];
  for (int32_t n = 0; n < 4; ++n) {
    p[n] = _mm_add_ps(z[n], z[8 - n]);
    q[n] = _mm_sub_ps(z[n], z[8 - n]);
  }
  for (int32_t j = 0; j < 9; ++j) {
    const float* t = table + 4 * j;
    const __m128* pq = j % 2 == 0 ? p : q;
    __m128 sum = _mm_add_ps(_mm_mul_ps(k(t[0]), pq[0]), _mm_mul_ps(k(t[1]), pq[1]));
    sum = _mm_add_ps(sum, _mm_mul_ps(k(t[2]), pq[2]));
    sum = _mm_add_ps(sum, _mm_mul_ps(k(t[3]), pq[3]));
    if (j % 4 == 0) sum = _mm_add_ps(sum, z[4]);
    if (j % 4 == 2) sum = _mm_sub_ps(sum, z[4]);
    c[j] = sum;
  }
}

}  // namespace

// mdct_long<4> with one subband per SSE2 lane: every lane does the template's
// operations in its order.
void mdct_long_4_sse2(const float* prev, const float* fresh, float* out) {
  const float* w = MDCT_WINDOW.data();
  __m128 p[18];
  __m128 f[18];
  for (int32_t n = 0; n < 16; n += 4) {
    gather4x4(prev, n, p + n);
    gather4x4(fresh, n, f + n);
  }
  gather4x2(prev, 16, p + 16);
  gather4x2(fresh, 16, f + 16);
  __m128 u[18];
  for (int32_t i = 0; i < 9; ++i) {
    u[i] = _mm_add_ps(_mm_mul_ps(k(w[26 - i]), f[8 - i]), _mm_mul_ps(k(w[27 + i]), f[9 + i]));
    u[9 + i] = _mm_add_ps(_mm_mul_ps(k(w[i]), p[i]), _mm_mul_ps(k(w[17 - i]), p[17 - i]));
  }
  const Dct4Tables& t = DCT4_TABLES;
  __m128 sums[9];
  __m128 diffs[9];
  for (int32_t n = 0; n < 9; ++n) {
    const __m128 lo = _mm_mul_ps(k(t.pre[n]), u[n]);
    const __m128 hi = _mm_mul_ps(k(t.pre[17 - n]), u[17 - n]);
    sums[n] = _mm_add_ps(lo, hi);
    diffs[n] = _mm_mul_ps(_mm_sub_ps(lo, hi), k(t.odd[n]));
  }
  __m128 even[9];
  __m128 wv[9];
  dct9_4(sums, even);
  dct9_4(diffs, wv);
  __m128 x[18];
  const __m128 half = k(0.5f);
  __m128 odd = _mm_mul_ps(wv[0], half);
  __m128 prev_x = _mm_mul_ps(even[0], half);
  x[0] = prev_x;
  prev_x = _mm_sub_ps(odd, prev_x);
  x[1] = prev_x;
  for (int32_t j = 1; j < 9; ++j) {
    prev_x = _mm_sub_ps(even[j], prev_x);
    x[2 * j] = prev_x;
    odd = _mm_sub_ps(wv[j], odd);
    prev_x = _mm_sub_ps(odd, prev_x);
    x[2 * j + 1] = prev_x;
  }
  // Back to 18 lines per subband.
  for (int32_t n = 0; n < 16; n += 4) {
    __m128 a = x[n], b = x[n + 1], c = x[n + 2], d = x[n + 3];
    _MM_TRANSPOSE4_PS(a, b, c, d);
    _mm_storeu_ps(out + n, a);
    _mm_storeu_ps(out + 18 + n, b);
    _mm_storeu_ps(out + 36 + n, c);
    _mm_storeu_ps(out + 54 + n, d);
  }
  const __m128 lo = _mm_unpacklo_ps(x[16], x[17]);  // lanes 0, 1
  const __m128 hi = _mm_unpackhi_ps(x[16], x[17]);  // lanes 2, 3
  _mm_storel_pi(reinterpret_cast<__m64*>(out + 16), lo);
  _mm_storeh_pi(reinterpret_cast<__m64*>(out + 18 + 16), lo);
  _mm_storel_pi(reinterpret_cast<__m64*>(out + 36 + 16), hi);
  _mm_storeh_pi(reinterpret_cast<__m64*>(out + 54 + 16), hi);
}
#endif

void mdct_block(const float* prev, const float* fresh, int32_t block_type, float* out) {
  if (block_type == kShortBlock) {
    // Windows w = 0, 1, 2 over the block's samples 6 + 6 w .. 17 + 6 w
    // (block sample n < 18 is prev[n], from 18 on fresh[n - 18]).
    for (int32_t w = 0; w < 3; ++w) {
      float z[12];
      for (int32_t n = 0; n < 12; ++n) {
        const int32_t at = 6 + 6 * w + n;
        z[n] = at < 18 ? prev[at] : fresh[at - 18];
      }
      for (int32_t k = 0; k < 6; ++k) {
        float sum = 0.0f;
        for (int32_t n = 0; n < 12; ++n) sum += SHORT_MDCT[k][n] * z[n];
        out[3 * k + w] = sum;
      }
    }
    return;
  }
  const float* w = block_type == kStartBlock  ? START_WINDOW.data()
                   : block_type == kStopBlock ? STOP_WINDOW.data()
                                              : MDCT_WINDOW.data();
  float u[18];
  for (int32_t i = 0; i < 9; ++i) {
    u[i] = w[26 - i] * fresh[8 - i] + w[27 + i] * fresh[9 + i];
    u[9 + i] = w[i] * prev[i] + w[17 - i] * prev[17 - i];
  }
  dct4_18(u, out);
}

void hybrid_filterbank_granule_typed(const HybridState& state, const input::ChannelBuffer& left,
                                     const input::ChannelBuffer& right,
                                     analysis::SubbandBuffer& subbands, Layer3Spectrum& spectrum,
                                     int32_t granule, int32_t channels,
                                     const ChannelBlockTypes& block_types) {
  const int32_t g = granule != 0 ? 1 : 0;
  for (int32_t ch = 0; ch < std::min(channels, 2); ++ch) {
    const input::ChannelBuffer& samples = ch == 0 ? left : right;
    ChannelSpectrum& out = spectrum.values[g][ch];
    if (block_types[ch] == kNormalBlock) {
      granule_channel(state, samples, subbands, out, g, ch);
    } else {
      granule_channel_typed(state, samples, subbands, out, g, ch, block_types[ch]);
    }
  }
}

void init_hybrid_tables(HybridState& state, int32_t sample_rate_index, int32_t id,
                        int32_t coded_lines, int32_t band_limit, KernelSet kernels) {
  state.polyphase = analysis::analysis_kernels(kernels).polyphase_layer3;
  state.mdct_long_4 = layer3_kernels(kernels).mdct_long_4;
  state.sample_rate_index = sample_rate_index;
  state.id = id;
  state.coded_lines = coded_lines;
  state.band_limit = std::clamp(band_limit, 1, MAX_BAND_LIMIT);
  state.blend_count = 0;
  state.blend_weights.fill(0.0f);
}

void hybrid_filterbank_granule(const HybridState& state, const input::ChannelBuffer& left,
                               const input::ChannelBuffer& right, analysis::SubbandBuffer& subbands,
                               Layer3Spectrum& spectrum, int32_t granule, int32_t channels) {
  const int32_t g = granule != 0 ? 1 : 0;
  granule_channel(state, left, subbands, spectrum.values[g][0], g, 0);
  if (channels > 1) granule_channel(state, right, subbands, spectrum.values[g][1], g, 1);
}

void hybrid_filterbank_frame(const HybridState& state, const input::ChannelBuffer& left,
                             const input::ChannelBuffer& right, analysis::SubbandBuffer& subbands,
                             Layer3Spectrum& spectrum, int32_t channels) {
  hybrid_filterbank_granule(state, left, right, subbands, spectrum, 0, channels);
  hybrid_filterbank_granule(state, left, right, subbands, spectrum, 1, channels);
}

int32_t stereo_difference_percent(const GranuleSpectrum& granule, int32_t lines) {
  const int32_t n = std::clamp(lines, 0, GRANULE_LINES);
  double difference = 0.0;
  double energy = 1.0;
  for (int32_t i = 0; i < n; ++i) {
    const double l2 = static_cast<double>(granule[0][i]) * granule[0][i];
    const double r2 = static_cast<double>(granule[1][i]) * granule[1][i];
    difference += std::fabs(l2 - r2);
    energy += l2 + r2;
  }
  return static_cast<int32_t>(100.0 * difference / energy);
}

void blend_stereo_lines(HybridState& state, GranuleSpectrum& granule, int32_t count) {
  if (state.blend_count <= 0) {
    // Half the lines at weight 0.5 (the mean), then a raised-cosine fade
    // towards 0; an odd count leaves the last line at weight 0.
    state.blend_count = std::min(count, MAX_BLEND_LINES);
    state.blend_weights.fill(0.0f);
    const int32_t h = state.blend_count / 2;
    for (int32_t i = 0; i < h; ++i) {
      state.blend_weights[i] = 0.5f;
      const double c = std::cos(static_cast<double>(i) * std::numbers::pi / h);
      state.blend_weights[h + i] = static_cast<float>((c + 1.0) * 0.25);
    }
  }
  float* left = granule[0].data();
  float* right = granule[1].data();
  for (int32_t i = 0; i < state.blend_count; ++i) {
    const float d = (left[i] - right[i]) * state.blend_weights[i];
    left[i] -= d;
    right[i] += d;
  }
}

}  // namespace velqa::layer3
