#include "analysis/filterbank.h"

#include "analysis/analysis_window.h"
#include "analysis/table_math.h"

namespace velqa::analysis {
namespace {

// Offsets of each transform size's factors inside COS_FACTORS.
constexpr int32_t kCos32 = 0;
constexpr int32_t kCos16 = 16;
constexpr int32_t kCos8 = 24;
constexpr int32_t kCos4 = 28;
constexpr int32_t kCos2 = 30;

constexpr std::array<float, 31> make_cos_factors() {
  std::array<float, 31> f{};
  int32_t at = 0;
  for (int32_t n = 32; n >= 2; n /= 2) {
    for (int32_t m = 0; m < n / 2; ++m) {
      f[at++] = static_cast<float>(2.0L * table_math::cos_pi_ratio(2 * m + 1, 2 * n));
    }
  }
  return f;
}

// Direct weights at [64 j + n], mirrored ones at [64 j + 32 + n]; see filterbank.h.
constexpr FoldedWindow make_folded_window(const std::array<float, kWindowTaps>& w) {
  FoldedWindow f{};
  for (int32_t j = 0; j < 8; ++j) {
    float* direct = f.data() + 64 * j;
    float* mirrored = direct + 32;
    direct[0] = w[16 + 64 * j];
    for (int32_t n = 1; n < 32; ++n) direct[n] = w[16 + n + 64 * j] * 0.5f;
    for (int32_t n = 1; n <= 16; ++n) mirrored[n] = w[16 - n + 64 * j] * 0.5f;
    for (int32_t n = 17; n < 32; ++n) mirrored[n] = -(w[80 - n + 64 * j] * 0.5f);
  }
  return f;
}

// Alternating suffix sums of the odd-indexed inputs: a[h-1] = g[2h-1],
// a[m] = g[2m+1] - a[m+1] downwards; the even inputs go first.
template <int32_t N>
inline void split(const float* g, float* out) {
  constexpr int32_t h = N / 2;
  for (int32_t m = 0; m < h; ++m) out[m] = g[2 * m];
  out[N - 1] = g[N - 1];
  for (int32_t m = h - 2; m >= 0; --m) out[h + m] = g[2 * m + 1] - out[h + m + 1];
}

}  // namespace

constexpr std::array<float, 31> COS_FACTORS = make_cos_factors();
constexpr FoldedWindow FOLDED_WINDOW = make_folded_window(ANALYSIS_WINDOW);

static_assert(COS_FACTORS[kCos2] == 1.41421356237309504880f);
static_assert(FOLDED_WINDOW[0] == ANALYSIS_WINDOW[16]);

FoldedWindow fold_window(const std::array<float, kWindowTaps>& window) {
  return make_folded_window(window);
}

void init_filterbank_tables() {}

void window_and_fold(const FoldedWindow& window, const float* x, float* y) {
  // Products of two floats are exact in double, so each folded value is
  // accumulated (over j = 0..7) essentially exactly and rounded once.
  double acc[kFoldedValues] = {};
  for (int32_t j = 0; j < 8; ++j) {
    const float* xj = x + 64 * j;
    const float* direct = window.data() + 64 * j;
    const float* mirrored = direct + 32;
    for (int32_t n = 0; n < 32; ++n) {
      acc[n] += static_cast<double>(direct[n]) * static_cast<double>(xj[16 + n]);
    }
    for (int32_t n = 1; n <= 16; ++n) {
      acc[n] += static_cast<double>(mirrored[n]) * static_cast<double>(xj[16 - n]);
    }
    for (int32_t n = 17; n < 32; ++n) {
      acc[n] += static_cast<double>(mirrored[n]) * static_cast<double>(xj[80 - n]);
    }
  }
  for (int32_t n = 0; n < kFoldedValues; ++n) y[n] = static_cast<float>(acc[n]);
}

void fast_matrix_32(const float* y, float* out, int32_t stride) {
  const float* f = COS_FACTORS.data();
  float a[32];
  float b[32];
  // Splits, breadth-first: 32 -> 2 x 16 -> 4 x 8 -> 8 x 4.
  split<32>(y, b);
  split<16>(b, a);
  split<16>(b + 16, a + 16);
  for (int32_t g = 0; g < 32; g += 8) split<8>(a + g, b + g);
  // Split of each group of 4 fused with the size-2 transforms.
  const float r2 = f[kCos2];
  for (int32_t g = 0; g < 32; g += 4) {
    const float q0 = b[g], q1 = b[g + 1], q2 = b[g + 2], q3 = b[g + 3];
    const float d = q1 - q3;
    a[g] = q0 + r2 * q2;
    a[g + 1] = q0 - r2 * q2;
    a[g + 2] = d + r2 * q3;
    a[g + 3] = d - r2 * q3;
  }
  // Size-4 and size-8 combinations, one pass per group of 8.
  const float f40 = f[kCos4], f41 = f[kCos4 + 1];
  for (int32_t g = 0; g < 32; g += 8) {
    const float* e = a + g;
    const float* o = a + g + 4;
    const float t[4] = {e[0] + f40 * e[2], e[1] + f41 * e[3], e[1] - f41 * e[3],
                        e[0] - f40 * e[2]};
    const float u[4] = {o[0] + f40 * o[2], o[1] + f41 * o[3], o[1] - f41 * o[3],
                        o[0] - f40 * o[2]};
    for (int32_t k = 0; k < 4; ++k) {
      b[g + k] = t[k] + f[kCos8 + k] * u[k];
      b[g + 7 - k] = t[k] - f[kCos8 + k] * u[k];
    }
  }
  // Size-16 and size-32 combinations: outputs k, 15 - k, 16 + k, 31 - k.
  for (int32_t k = 0; k < 8; ++k) {
    const float f16 = f[kCos16 + k];
    const float e_lo = b[k] + f16 * b[8 + k];
    const float e_hi = b[k] - f16 * b[8 + k];
    const float o_lo = b[16 + k] + f16 * b[24 + k];
    const float o_hi = b[16 + k] - f16 * b[24 + k];
    const float f_lo = f[kCos32 + k];
    const float f_hi = f[kCos32 + 15 - k];
    out[k * stride] = e_lo + f_lo * o_lo;
    out[(31 - k) * stride] = e_lo - f_lo * o_lo;
    out[(15 - k) * stride] = e_hi + f_hi * o_hi;
    out[(16 + k) * stride] = e_hi - f_hi * o_hi;
  }
}

void polyphase_analyze(const FoldedWindow& window, const float* input, float* output,
                       int32_t slots, int32_t slot_stride, int32_t subband_stride) {
  float folded[kFoldedValues];
  for (int32_t t = 0; t < slots; ++t) {
    window_and_fold(window, input + 32 * (slots - 1 - t), folded);
    fast_matrix_32(folded, output + t * slot_stride, subband_stride);
  }
}

void polyphase_analyze_layer12(const float* input, float* output) {
  polyphase_analyze(FOLDED_WINDOW, input, output, kLayer12Slots, 64, 2);
}

void polyphase_analyze_layer3(const float* input, float* output) {
  polyphase_analyze(FOLDED_WINDOW, input, output, kLayer3Slots, 1, 18);
}

}  // namespace velqa::analysis
