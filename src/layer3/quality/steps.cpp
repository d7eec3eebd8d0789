/*
 * Builds the step tables once and measures, for a run of spectral lines, the noise left by
 * quantizing at one step and the sum of rough square roots. The signs and magnitudes are split off
 * first, since the noise sums compare magnitudes x with decoded values that carry no sign. Each
 * sum has a plain and an SSE2 form that must change together: the same partial sums, added in the
 * same order.
 */
#include "layer3/quality/steps.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "layer3/granule_analysis.h"

namespace velqa::layer3 {

// The function-local static is filled on the first call, once even if several threads arrive
// together, and read-only afterwards.
const StepTables& step_tables() {
  static const StepTables tables = [] {
    StepTables t{};
    for (int32_t i = 0; i < STEP_TABLE; ++i) {
      const double s = i - STEP_OFFSET;
      // The amplitude to the power -3/4, so it scales |x|^(3/4) directly: at s = 154 the amplitude
      // is 2 and this is 2^(-0.75), about 0.595.
      t.inv34[static_cast<size_t>(i)] =
          static_cast<float>(std::exp2(-3.0 * (s - STEP_ORIGIN) / 16.0));
      t.amplitude[static_cast<size_t>(i)] = static_cast<float>(std::exp2((s - STEP_ORIGIN) / 4.0));
    }
    // Borrowed, not copied: the quantizer's table has to outlive these tables.
    t.pow43 = quantizer_tables().POW43.data();
    return t;
  }();
  return tables;
}

namespace {

// Sum of f(i) over [0, n) in four interleaved partial sums (a fixed
// order, so results stay reproducible; four chains run in parallel).
template <typename F>
inline float lane_sum(int32_t n, F f) {
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 += f(i);
    a1 += f(i + 1);
    a2 += f(i + 2);
    a3 += f(i + 3);
  }
  // Float addition is not associative, so regrouping these terms could change the last bits and
  // part the two kernels.
  float sum = (a0 + a1) + (a2 + a3);
  for (; i < n; ++i) sum += f(i);
  return sum;
}

#if defined(__SSE2__)
// The four partial sums of a vector, added as lane_sum adds them.
inline float add_partials(__m128 v) {
  alignas(16) float a[4];
  _mm_store_ps(a, v);
  return (a[0] + a[1]) + (a[2] + a[3]);
}
#endif

}  // namespace

float band_noise_scalar(const float* x, const float* x34, int32_t n, float inv34, float amp,
                        const float* pow43) {
  return lane_sum(n, [&](int32_t i) {
    const float d = x[i] - pow43[static_cast<size_t>(quantize_line(x34[i], inv34))] * amp;
    return d * d;
  });
}

float root_sum_scalar(const float* x, int32_t n) {
  return lane_sum(n, [&](int32_t i) { return rough_sqrt(x[i]); });
}

#if defined(__SSE2__)
float band_noise_sse2(const float* x, const float* x34, int32_t n, float inv34, float amp,
                      const float* pow43) {
  const __m128 inv = _mm_set1_ps(inv34);
  const __m128 rounding = _mm_set1_ps(QUANT_ROUNDING);
  const __m128 top = _mm_set1_ps(static_cast<float>(MAX_CODABLE_MAGNITUDE));
  const __m128 scale = _mm_set1_ps(amp);
  __m128 acc = _mm_setzero_ps();
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // quantize_line: min(x34 inv + rounding, top), truncated.
    const __m128 v = _mm_min_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x34 + i), inv), rounding), top);
    alignas(16) int32_t q[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(q), _mm_cvttps_epi32(v));
    // _mm_set_ps takes the highest lane first, hence q[3] down to q[0] to line up with x[i] to x[i
    // + 3].
    const __m128 decoded =
        _mm_mul_ps(_mm_set_ps(pow43[q[3]], pow43[q[2]], pow43[q[1]], pow43[q[0]]), scale);
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(x + i), decoded);
    acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
  }
  float sum = add_partials(acc);
  for (; i < n; ++i) {
    const float d = x[i] - pow43[static_cast<size_t>(quantize_line(x34[i], inv34))] * amp;
    sum += d * d;
  }
  return sum;
}

float root_sum_sse2(const float* x, int32_t n) {
  // The constant of rough_sqrt, applied to four lanes; 1.0 comes out as about 0.989.
  const __m128i bias = _mm_set1_epi32(0x1FBD1DF5);
  __m128 acc = _mm_setzero_ps();
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i b = _mm_castps_si128(_mm_loadu_ps(x + i));
    acc = _mm_add_ps(acc, _mm_castsi128_ps(_mm_add_epi32(_mm_srli_epi32(b, 1), bias)));
  }
  float sum = add_partials(acc);
  for (; i < n; ++i) sum += rough_sqrt(x[i]);
  return sum;
}
#endif

void take_magnitudes(float* xr, SignBytes& signs, float* xr34, Pow34Fn pow34) {
  for (int32_t i = 0; i < GRANULE_LINES; ++i) {
    // The sign has to be read before the next statement overwrites the line; -0.0 counts as
    // positive.
    signs[static_cast<size_t>(i)] = xr[i] < 0.0f ? 1 : 0;
    xr[i] = std::fabs(xr[i]);
  }
  pow34(xr, xr34, GRANULE_LINES);
}

}  // namespace velqa::layer3
