#include "analysis/filterbank.h"

#include "analysis/analysis_kernels.h"
#include "analysis/analysis_window.h"
#include "analysis/table_math.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velqa::analysis {
namespace {

// Offsets of each transform size's factors inside COS_FACTORS.
constexpr int32_t COS32 = 0;
constexpr int32_t COS16 = 16;
constexpr int32_t COS8 = 24;
constexpr int32_t COS4 = 28;
constexpr int32_t COS2 = 30;

// Slots transformed side by side by the drivers (one SIMD lane each).
constexpr int32_t LANES = 4;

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

// The factors COS_FACTORS[COS32 + 15 - k], k = 0..7, in forward order for
// the last transform step. Read backwards there, GCC 12 at -O3 vectorised the
// step over k and then dropped every store of a driver whose strides were
// constants (the whole Layer I/II driver compiled to a bare return).
constexpr std::array<float, 8> make_cos32_high() {
  const std::array<float, 31> f = make_cos_factors();
  std::array<float, 8> h{};
  for (int32_t k = 0; k < 8; ++k) h[k] = f[COS32 + 15 - k];
  return h;
}
constexpr std::array<float, 8> COS32_HIGH = make_cos32_high();

// Weight of x[i + 64 j] at [64 j + i]: w[16 + 64 j] in full, the other
// coefficients halved, negated for i = 49..63 (the folded values y[17..31]
// subtract them); i = 48 is never read and holds 0.
constexpr FoldedWindow make_folded_window(const std::array<float, WINDOW_TAPS>& w) {
  FoldedWindow f{};
  for (int32_t j = 0; j < 8; ++j) {
    for (int32_t i = 0; i < 64; ++i) {
      const float v = w[i + 64 * j];
      float& out = f.values[64 * j + i];
      if (i == 16) {
        out = v;
      } else if (i == 48) {
        out = 0.0f;
      } else if (i > 48) {
        out = -(v * 0.5f);
      } else {
        out = v * 0.5f;
      }
    }
  }
  return f;
}

// Windowed sums z[i] = sum_j window[i + 64 j] x[i + 64 j] for the positions
// i in [begin, begin + N), accumulated over j = 0..7.
template <int32_t N>
inline void windowed_sums(const float* window, const float* x, int32_t begin, float* z) {
  float acc[N];
  for (int32_t i = 0; i < N; ++i) acc[i] = window[begin + i] * x[begin + i];
  for (int32_t j = 1; j < 8; ++j) {
    const float* wj = window + 64 * j + begin;
    const float* xj = x + 64 * j + begin;
    for (int32_t i = 0; i < N; ++i) acc[i] += wj[i] * xj[i];
  }
  for (int32_t i = 0; i < N; ++i) z[begin + i] = acc[i];
}

// The scalar fold (see window_and_fold). Each folded value is the sum of the
// two windowed sums that share its matrix coefficient, each accumulated in
// float over j = 0..7.
inline void fold_slot_scalar(const FoldedWindow& window, const float* x, float* y) {
  // Position 48 of each 64-sample period has a zero matrix weight and is
  // skipped: 504 products. The others in contiguous blocks of at most six
  // vectors, so the accumulators stay in registers.
  float z[64];
  windowed_sums<24>(window.values.data(), x, 0, z);
  windowed_sums<24>(window.values.data(), x, 24, z);
  windowed_sums<3>(window.values.data(), x, 49, z);
  windowed_sums<12>(window.values.data(), x, 52, z);
  // 16 + n pairs with 16 - n, and 16 + n with 80 - n (already negated in
  // the window).
  y[0] = z[16];
  for (int32_t n = 1; n <= 16; ++n) y[n] = z[16 + n] + z[16 - n];
  for (int32_t n = 17; n < 32; ++n) y[n] = z[16 + n] + z[80 - n];
}

// One transform step of L lanes: outputs k, 31 - k, 15 - k and 16 + k of
// each lane from rows[0..3][l].
template <int32_t L>
inline void store_rows_scalar(const float (&rows)[4][L], float* out, int32_t k, int32_t lane_stride,
                              int32_t subband_stride) {
  for (int32_t l = 0; l < L; ++l) {
    out[l * lane_stride + k * subband_stride] = rows[0][l];
    out[l * lane_stride + (31 - k) * subband_stride] = rows[1][l];
    out[l * lane_stride + (15 - k) * subband_stride] = rows[2][l];
    out[l * lane_stride + (16 + k) * subband_stride] = rows[3][l];
  }
}

// The drivers below take their two SIMD steps from one of these.
struct ScalarSteps {
  static void fold(const FoldedWindow& window, const float* x, float* y) {
    fold_slot_scalar(window, x, y);
  }
  template <int32_t L>
  static void store_rows(const float (&rows)[4][L], float* out, int32_t k, int32_t lane_stride,
                         int32_t subband_stride) {
    store_rows_scalar<L>(rows, out, k, lane_stride, subband_stride);
  }
};

#if defined(__SSE2__)
// fold_slot_scalar with whole vectors: position 48 (zero weight) rides along
// in the block of positions 48..51 and is never read, and the pair sums read
// one side reversed. Every folded value sees the same operations.
inline void fold_slot_sse2(const FoldedWindow& window, const float* x, float* y) {
  alignas(16) float z[64];
  windowed_sums<24>(window.values.data(), x, 0, z);
  windowed_sums<24>(window.values.data(), x, 24, z);
  windowed_sums<4>(window.values.data(), x, 48, z);
  windowed_sums<12>(window.values.data(), x, 52, z);
  const auto reversed = [](const float* p) {
    const __m128 v = _mm_loadu_ps(p);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
  };
  y[0] = z[16];
  // y[n] = z[16 + n] + z[16 - n], n = 1..16.
  for (int32_t n = 1; n <= 13; n += 4) {
    _mm_storeu_ps(y + n, _mm_add_ps(_mm_loadu_ps(z + (16 + n)), reversed(z + (13 - n))));
  }
  // y[n] = z[16 + n] + z[80 - n], n = 17..31 (n = 28 twice, the same sum).
  for (int32_t n : {17, 21, 25, 28}) {
    _mm_storeu_ps(y + n, _mm_add_ps(_mm_loadu_ps(z + (16 + n)), reversed(z + (77 - n))));
  }
}

struct Sse2Steps {
  static void fold(const FoldedWindow& window, const float* x, float* y) {
    fold_slot_sse2(window, x, y);
  }
  // Adjacent lanes (the Layer III layout): each output row is one vector.
  template <int32_t L>
  static void store_rows(const float (&rows)[4][L], float* out, int32_t k, int32_t lane_stride,
                         int32_t subband_stride) {
    if constexpr (L == 4) {
      if (lane_stride == 1) {
        _mm_storeu_ps(out + k * subband_stride, _mm_loadu_ps(rows[0]));
        _mm_storeu_ps(out + (31 - k) * subband_stride, _mm_loadu_ps(rows[1]));
        _mm_storeu_ps(out + (15 - k) * subband_stride, _mm_loadu_ps(rows[2]));
        _mm_storeu_ps(out + (16 + k) * subband_stride, _mm_loadu_ps(rows[3]));
        return;
      }
    }
    store_rows_scalar<L>(rows, out, k, lane_stride, subband_stride);
  }
};
#endif

// The transform below works on L independent slots at once: value v of lane
// l sits at [v * L + l], and every step applies the same operation to each
// lane, so a lane's result does not depend on L.

// Split of groups of N: even inputs first, then the alternating suffix sums of
// the odd inputs, a[h-1] = g[2h-1], a[m] = g[2m+1] - a[m+1] downwards.
template <int32_t N, int32_t L>
inline void split(const float* g, float* out) {
  constexpr int32_t h = N / 2;
  for (int32_t m = 0; m < h; ++m) {
    for (int32_t l = 0; l < L; ++l) out[m * L + l] = g[2 * m * L + l];
  }
  for (int32_t l = 0; l < L; ++l) out[(N - 1) * L + l] = g[(N - 1) * L + l];
  for (int32_t m = h - 2; m >= 0; --m) {
    for (int32_t l = 0; l < L; ++l) {
      out[(h + m) * L + l] = g[(2 * m + 1) * L + l] - out[(h + m + 1) * L + l];
    }
  }
}

// The first split, reading each lane's folded values contiguously
// (lane l at y[32 l + n]) and writing the interleaved layout.
template <int32_t L>
inline void split_first(const float* y, float* out) {
  for (int32_t m = 0; m < 16; ++m) {
    for (int32_t l = 0; l < L; ++l) out[m * L + l] = y[32 * l + 2 * m];
  }
  for (int32_t l = 0; l < L; ++l) out[31 * L + l] = y[32 * l + 31];
  for (int32_t m = 14; m >= 0; --m) {
    for (int32_t l = 0; l < L; ++l) {
      out[(16 + m) * L + l] = y[32 * l + 2 * m + 1] - out[(17 + m) * L + l];
    }
  }
}

// The transform of L slots; the folded values of lane l at y[32 l + n].
template <int32_t L, typename Steps>
inline void transform_lanes(const float* y, float* out, int32_t lane_stride,
                            int32_t subband_stride) {
  const float* f = COS_FACTORS.data();
  float a[32 * L];
  float b[32 * L];
  // Splits, breadth-first: 32 -> 2 x 16 -> 4 x 8 -> 8 x 4.
  split_first<L>(y, b);
  split<16, L>(b, a);
  split<16, L>(b + 16 * L, a + 16 * L);
  for (int32_t g = 0; g < 32; g += 8) split<8, L>(a + g * L, b + g * L);
  // Split of each group of 4 fused with the size-2 transforms:
  // (q0, q1, q2, q3) -> (q0 + r q2, q0 - r q2, (q1 - q3) + r q3, (q1 - q3) - r q3).
  const float r2 = f[COS2];
  for (int32_t g = 0; g < 32; g += 4) {
    const float* q = b + g * L;
    float* o = a + g * L;
    for (int32_t l = 0; l < L; ++l) {
      const float d = q[L + l] - q[3 * L + l];
      o[l] = q[l] + r2 * q[2 * L + l];
      o[L + l] = q[l] - r2 * q[2 * L + l];
      o[2 * L + l] = d + r2 * q[3 * L + l];
      o[3 * L + l] = d - r2 * q[3 * L + l];
    }
  }
  // Size-4 and size-8 combinations, one pass per group of 8.
  const float f40 = f[COS4];
  const float f41 = f[COS4 + 1];
  for (int32_t g = 0; g < 32; g += 8) {
    const float* e = a + g * L;
    const float* o = e + 4 * L;
    float* dst = b + g * L;
    for (int32_t l = 0; l < L; ++l) {
      const float t[4] = {e[l] + f40 * e[2 * L + l], e[L + l] + f41 * e[3 * L + l],
                          e[L + l] - f41 * e[3 * L + l], e[l] - f40 * e[2 * L + l]};
      const float u[4] = {o[l] + f40 * o[2 * L + l], o[L + l] + f41 * o[3 * L + l],
                          o[L + l] - f41 * o[3 * L + l], o[l] - f40 * o[2 * L + l]};
      for (int32_t k = 0; k < 4; ++k) {
        dst[k * L + l] = t[k] + f[COS8 + k] * u[k];
        dst[(7 - k) * L + l] = t[k] - f[COS8 + k] * u[k];
      }
    }
  }
  // Size-16 and size-32 combinations: outputs k, 15 - k, 16 + k, 31 - k.
  for (int32_t k = 0; k < 8; ++k) {
    const float f16 = f[COS16 + k];
    const float f_lo = f[COS32 + k];
    const float f_hi = COS32_HIGH[k];
    float r[4][L];
    for (int32_t l = 0; l < L; ++l) {
      const float e_lo = b[k * L + l] + f16 * b[(8 + k) * L + l];
      const float e_hi = b[k * L + l] - f16 * b[(8 + k) * L + l];
      const float o_lo = b[(16 + k) * L + l] + f16 * b[(24 + k) * L + l];
      const float o_hi = b[(16 + k) * L + l] - f16 * b[(24 + k) * L + l];
      r[0][l] = e_lo + f_lo * o_lo;
      r[1][l] = e_lo - f_lo * o_lo;
      r[2][l] = e_hi + f_hi * o_hi;
      r[3][l] = e_hi - f_hi * o_hi;
    }
    Steps::template store_rows<L>(r, out, k, lane_stride, subband_stride);
  }
}

// L consecutive slots starting at slot t of an S-slot driver.
template <int32_t L, typename Steps>
inline void analyze_lanes(const FoldedWindow& window, const float* input, float* output,
                          int32_t slots, int32_t t, int32_t slot_stride, int32_t subband_stride) {
  float folded[FOLDED_VALUES * L];
  for (int32_t l = 0; l < L; ++l) {
    Steps::fold(window, input + 32 * (slots - 1 - t - l), folded + FOLDED_VALUES * l);
  }
  transform_lanes<L, Steps>(folded, output + t * slot_stride, slot_stride, subband_stride);
}

// S slots, oldest first: groups of LANES, then a pair, then a single slot.
template <int32_t S, typename Steps>
inline void analyze_slots(const FoldedWindow& window, const float* input, float* output,
                          int32_t slot_stride, int32_t subband_stride) {
  constexpr int32_t grouped = S - S % LANES;
  for (int32_t t = 0; t < grouped; t += LANES) {
    analyze_lanes<LANES, Steps>(window, input, output, S, t, slot_stride, subband_stride);
  }
  if constexpr (S % LANES >= 2) {
    analyze_lanes<2, Steps>(window, input, output, S, grouped, slot_stride, subband_stride);
  }
  if constexpr (S % 2 == 1) {
    analyze_lanes<1, Steps>(window, input, output, S, S - 1, slot_stride, subband_stride);
  }
}

}  // namespace

constexpr std::array<float, 31> COS_FACTORS = make_cos_factors();
constexpr FoldedWindow FOLDED_WINDOW = make_folded_window(ANALYSIS_WINDOW);

static_assert(COS_FACTORS[COS2] == 1.41421356237309504880f);
static_assert(FOLDED_WINDOW.values[16] == ANALYSIS_WINDOW[16]);
static_assert(FOLDED_WINDOW.values[48] == 0.0f &&
              FOLDED_WINDOW.values[49] == -(ANALYSIS_WINDOW[49] * 0.5f));

FoldedWindow fold_window(const std::array<float, WINDOW_TAPS>& window) {
  return make_folded_window(window);
}

void window_and_fold_scalar(const FoldedWindow& window, const float* x, float* y) {
  fold_slot_scalar(window, x, y);
}

void polyphase_analyze_layer12_scalar(const float* input, float* output) {
  analyze_slots<LAYER12_SLOTS, ScalarSteps>(FOLDED_WINDOW, input, output, 64, 2);
}

void polyphase_analyze_layer3_scalar(const float* input, float* output) {
  analyze_slots<LAYER3_SLOTS, ScalarSteps>(FOLDED_WINDOW, input, output, 1, 18);
}

#if defined(__SSE2__)
void window_and_fold_sse2(const FoldedWindow& window, const float* x, float* y) {
  fold_slot_sse2(window, x, y);
}

void polyphase_analyze_layer12_sse2(const float* input, float* output) {
  analyze_slots<LAYER12_SLOTS, Sse2Steps>(FOLDED_WINDOW, input, output, 64, 2);
}

void polyphase_analyze_layer3_sse2(const float* input, float* output) {
  analyze_slots<LAYER3_SLOTS, Sse2Steps>(FOLDED_WINDOW, input, output, 1, 18);
}
#endif

void window_and_fold(const FoldedWindow& window, const float* x, float* y) {
  analysis_kernels(KernelSet::kBest).window_and_fold(window, x, y);
}

void polyphase_analyze_layer12(const float* input, float* output) {
  analysis_kernels(KernelSet::kBest).polyphase_layer12(input, output);
}

void polyphase_analyze_layer3(const float* input, float* output) {
  analysis_kernels(KernelSet::kBest).polyphase_layer3(input, output);
}

void fast_matrix_32(const float* y, float* out, int32_t stride) {
  transform_lanes<1, ScalarSteps>(y, out, 0, stride);
}

void polyphase_analyze(const FoldedWindow& window, const float* input, float* output, int32_t slots,
                       int32_t slot_stride, int32_t subband_stride) {
  if (slots == LAYER12_SLOTS) {
    analyze_slots<LAYER12_SLOTS, ScalarSteps>(window, input, output, slot_stride, subband_stride);
  } else if (slots == LAYER3_SLOTS) {
    analyze_slots<LAYER3_SLOTS, ScalarSteps>(window, input, output, slot_stride, subband_stride);
  } else {
    for (int32_t t = 0; t < slots; ++t) {
      analyze_lanes<1, ScalarSteps>(window, input, output, slots, t, slot_stride, subband_stride);
    }
  }
}

}  // namespace velqa::analysis
