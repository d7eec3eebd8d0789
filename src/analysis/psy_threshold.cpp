// Partition energies, spreading across partitions and the partition masking
// thresholds of the two Layer families.
#include "analysis/psy_threshold.h"

#include <bit>
#include <cassert>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velqa::analysis {
namespace {

// Unpredictability of every line at or above phase_lines.
constexpr float UNTRACKED_UNPREDICTABILITY = 0.425f;

inline int32_t float_bits(float x) { return std::bit_cast<int32_t>(x); }

// psy_partition_sums from partition p, starting at `line`, one partition at a
// time.
void partition_sums_from(const PsyPartitionData& d, int32_t phase_lines, const float* e,
                         const float* c, float* sums, int32_t p, int32_t line) {
  float* eb = sums;
  float* cb = sums + PSY_MAX_PARTITIONS;
  for (; p < d.npart && line < phase_lines; ++p) {
    const int32_t end = line + d.partition_lines[p];
    double energy = 0.0;
    double weighted = 0.0;
    for (; line < end; ++line) {
      energy += e[line];
      weighted += static_cast<double>(c[line]) * e[line];
    }
    eb[p] = static_cast<float>(energy);
    cb[p] = static_cast<float>(weighted);
  }
  for (; p < d.npart; ++p) {
    const int32_t end = line + d.partition_lines[p];
    double energy = 0.0;
    for (; line < end; ++line) energy += e[line];
    eb[p] = static_cast<float>(energy);
    cb[p] = UNTRACKED_UNPREDICTABILITY * eb[p];
  }
  for (; p < PSY_MAX_PARTITIONS; ++p) {
    eb[p] = 0.0f;
    cb[p] = 0.0f;
  }
}

}  // namespace

void psy_partition_sums_scalar(const PsyPartitionData& d, int32_t phase_lines, const float* e,
                               const float* c, float* sums) {
  partition_sums_from(d, phase_lines, e, c, sums, 0, 0);
}

#if defined(__SSE2__)
void psy_partition_sums_sse2(const PsyPartitionData& d, int32_t phase_lines, const float* e,
                             const float* c, float* sums) {
  int32_t line = 0;
  int32_t p = 0;
  float* eb = sums;
  float* cb = sums + PSY_MAX_PARTITIONS;
  // Partitions p and p + 1 in the two lanes while both are tracked: two
  // latency chains of each sum advance together.
  for (; p + 1 < d.npart; p += 2) {
    const int32_t n0 = d.partition_lines[p];
    const int32_t n1 = d.partition_lines[p + 1];
    const int32_t a = line;
    const int32_t b = line + n0;
    if (a >= phase_lines || b >= phase_lines) break;
    const int32_t common = n0 < n1 ? n0 : n1;
    __m128d energy = _mm_setzero_pd();
    __m128d weighted = _mm_setzero_pd();
    for (int32_t i = 0; i < common; ++i) {
      const __m128d ev = _mm_set_pd(e[b + i], e[a + i]);
      const __m128d cv = _mm_set_pd(c[b + i], c[a + i]);
      energy = _mm_add_pd(energy, ev);
      weighted = _mm_add_pd(weighted, _mm_mul_pd(cv, ev));
    }
    alignas(16) double en[2];
    alignas(16) double we[2];
    _mm_store_pd(en, energy);
    _mm_store_pd(we, weighted);
    // The longer partition's remaining lines, in order.
    for (int32_t i = common; i < n0; ++i) {
      en[0] += e[a + i];
      we[0] += static_cast<double>(c[a + i]) * e[a + i];
    }
    for (int32_t i = common; i < n1; ++i) {
      en[1] += e[b + i];
      we[1] += static_cast<double>(c[b + i]) * e[b + i];
    }
    eb[p] = static_cast<float>(en[0]);
    cb[p] = static_cast<float>(we[0]);
    eb[p + 1] = static_cast<float>(en[1]);
    cb[p + 1] = static_cast<float>(we[1]);
    line = b + n1;
  }
  partition_sums_from(d, phase_lines, e, c, sums, p, line);
}
#endif

// One row's sums from coefficient i = from on, added to (energy, weighted).
inline void row_sums(const float* coefficient, const double* eb, int32_t from, int32_t to,
                     double& energy, double& weighted) {
  const double* cb = eb + PSY_MAX_PARTITIONS;
  for (int32_t i = from; i < to; ++i) {
    const double ci = coefficient[i];
    energy += ci * eb[i];
    weighted += ci * cb[i];
  }
}

void psy_spread_scalar(const PsyPartitionData& d, const float* sums, float* spread) {
  const SpreadRows& rows = d.spread_rows;
  const float* coefficient = rows.store.data();
  float* ct = spread + PSY_MAX_PARTITIONS;
  // The products are exact in double either way; converting once is cheaper.
  double sums_d[2 * PSY_MAX_PARTITIONS];
  for (int32_t p = 0; p < 2 * PSY_MAX_PARTITIONS; ++p) sums_d[p] = sums[p];
  int32_t r = 0;
  // Four rows at a time, each summed in its own order: eight independent
  // accumulation chains instead of two.
  for (; r + 4 <= rows.rows_built; r += 4) {
    const float* c[4];
    const double* eb[4];
    int32_t common = rows.length[r];
    for (int32_t k = 0; k < 4; ++k) {
      c[k] = coefficient;
      coefficient += rows.length[r + k];
      eb[k] = sums_d + rows.first[r + k];
      common = rows.length[r + k] < common ? rows.length[r + k] : common;
    }
    double e[4] = {0.0, 0.0, 0.0, 0.0};
    double w[4] = {0.0, 0.0, 0.0, 0.0};
    for (int32_t i = 0; i < common; ++i) {
      for (int32_t k = 0; k < 4; ++k) {
        const double ci = c[k][i];
        e[k] += ci * eb[k][i];
        w[k] += ci * eb[k][PSY_MAX_PARTITIONS + i];
      }
    }
    for (int32_t k = 0; k < 4; ++k) {
      row_sums(c[k], eb[k], common, rows.length[r + k], e[k], w[k]);
      spread[r + k] = static_cast<float>(e[k]);
      ct[r + k] = static_cast<float>(w[k]);
    }
  }
  for (; r < rows.rows_built; ++r) {
    double energy = 0.0;
    double weighted = 0.0;
    row_sums(coefficient, sums_d + rows.first[r], 0, rows.length[r], energy, weighted);
    coefficient += rows.length[r];
    spread[r] = static_cast<float>(energy);
    ct[r] = static_cast<float>(weighted);
  }
  for (; r < PSY_MAX_PARTITIONS; ++r) {
    spread[r] = 0.0f;
    ct[r] = 0.0f;
  }
}

#if defined(__SSE2__)
// The same sums with each row's energy and weighted chains in the two lanes
// of one register: the lanes add exactly the products the scalar form adds, in
// the same order.
void psy_spread_sse2(const PsyPartitionData& d, const float* sums, float* spread) {
  const SpreadRows& rows = d.spread_rows;
  // Coefficient i as a pair at store_pairs[2 i] (the products are exact in
  // double, so converting at set-up changes nothing).
  const double* coefficient = rows.store_pairs.data();
  float* ct = spread + PSY_MAX_PARTITIONS;
  // pairs[2 p] = eb[p], pairs[2 p + 1] = cb[p], in double.
  alignas(16) double pairs[2 * PSY_MAX_PARTITIONS];
  for (int32_t p = 0; p < PSY_MAX_PARTITIONS; p += 4) {
    const __m128 e4 = _mm_loadu_ps(sums + p);
    const __m128 c4 = _mm_loadu_ps(sums + PSY_MAX_PARTITIONS + p);
    const __m128d e_lo = _mm_cvtps_pd(e4);
    const __m128d c_lo = _mm_cvtps_pd(c4);
    const __m128d e_hi = _mm_cvtps_pd(_mm_movehl_ps(e4, e4));
    const __m128d c_hi = _mm_cvtps_pd(_mm_movehl_ps(c4, c4));
    _mm_store_pd(pairs + 2 * p, _mm_unpacklo_pd(e_lo, c_lo));
    _mm_store_pd(pairs + 2 * p + 2, _mm_unpackhi_pd(e_lo, c_lo));
    _mm_store_pd(pairs + 2 * p + 4, _mm_unpacklo_pd(e_hi, c_hi));
    _mm_store_pd(pairs + 2 * p + 6, _mm_unpackhi_pd(e_hi, c_hi));
  }
  const auto term = [](const double* c, const double* pair) {
    return _mm_mul_pd(_mm_load_pd(c), _mm_load_pd(pair));
  };
  const auto finish = [&](int32_t r, __m128d acc) {
    spread[r] = static_cast<float>(_mm_cvtsd_f64(acc));
    ct[r] = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(acc, acc)));
  };
  int32_t r = 0;
  // Four rows at a time for four independent chains.
  for (; r + 4 <= rows.rows_built; r += 4) {
    const double* c0 = coefficient;
    const double* c1 = c0 + 2 * rows.length[r];
    const double* c2 = c1 + 2 * rows.length[r + 1];
    const double* c3 = c2 + 2 * rows.length[r + 2];
    coefficient = c3 + 2 * rows.length[r + 3];
    const double* p0 = pairs + 2 * rows.first[r];
    const double* p1 = pairs + 2 * rows.first[r + 1];
    const double* p2 = pairs + 2 * rows.first[r + 2];
    const double* p3 = pairs + 2 * rows.first[r + 3];
    int32_t common = rows.length[r];
    for (int32_t k = 1; k < 4; ++k)
      common = rows.length[r + k] < common ? rows.length[r + k] : common;
    __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(),
            a3 = _mm_setzero_pd();
    int32_t i = 0;
    for (; i < common; ++i) {
      a0 = _mm_add_pd(a0, term(c0 + 2 * i, p0 + 2 * i));
      a1 = _mm_add_pd(a1, term(c1 + 2 * i, p1 + 2 * i));
      a2 = _mm_add_pd(a2, term(c2 + 2 * i, p2 + 2 * i));
      a3 = _mm_add_pd(a3, term(c3 + 2 * i, p3 + 2 * i));
    }
    for (int32_t j = i; j < rows.length[r]; ++j) a0 = _mm_add_pd(a0, term(c0 + 2 * j, p0 + 2 * j));
    for (int32_t j = i; j < rows.length[r + 1]; ++j)
      a1 = _mm_add_pd(a1, term(c1 + 2 * j, p1 + 2 * j));
    for (int32_t j = i; j < rows.length[r + 2]; ++j)
      a2 = _mm_add_pd(a2, term(c2 + 2 * j, p2 + 2 * j));
    for (int32_t j = i; j < rows.length[r + 3]; ++j)
      a3 = _mm_add_pd(a3, term(c3 + 2 * j, p3 + 2 * j));
    finish(r, a0);
    finish(r + 1, a1);
    finish(r + 2, a2);
    finish(r + 3, a3);
  }
  for (; r < rows.rows_built; ++r) {
    const double* p0 = pairs + 2 * rows.first[r];
    __m128d a0 = _mm_setzero_pd();
    for (int32_t j = 0; j < rows.length[r]; ++j)
      a0 = _mm_add_pd(a0, term(coefficient + 2 * j, p0 + 2 * j));
    coefficient += 2 * rows.length[r];
    finish(r, a0);
  }
  for (; r < PSY_MAX_PARTITIONS; ++r) {
    spread[r] = 0.0f;
    ct[r] = 0.0f;
  }
}
#endif

// Required SNR in quarter decibels from the tonality index
// x = 128 log2(ecb / (2 ct)) in 0..428, in integers.
void psy_threshold_layer12(const PsyConstTables& t, const PsyPartitionData& d, float* spread) {
  const float* ct = spread + PSY_MAX_PARTITIONS;
  for (int32_t p = 0; p < d.count; ++p) {
    int32_t x = log2_q7(t, spread[p]) - log2_q7(t, ct[p]) - 128;
    x = x < 0 ? 0 : (x > 428 ? 428 : x);
    int32_t q = 2880 + x * d.tonal_slope[p];
    if (q <= d.minval_q[p]) q = d.minval_q[p];
    const int32_t index = q >> 7;
    assert(index >= 0 && index < 200);
    spread[p] = spread[p] * t.snr_step_table[index];
  }
}

// Threshold from the normalised unpredictability cbn = ct / ecb: 34.7 dB below
// the spread energy for tonal partitions, the partition's floor for noise.
void psy_threshold_layer3(const PsyPartitionData& d, float* spread) {
  const float* ct = spread + PSY_MAX_PARTITIONS;
  for (int32_t p = 0; p < d.count; ++p) {
    const float ecb = spread[p];
    const float qthr = d.qthr[p];
    if (float_bits(ecb) <= 0) {
      spread[p] = qthr;
      continue;
    }
    const float cbn = ct[p] / ecb;
    float thr;
    if (float_bits(cbn) <= float_bits(0.05f)) {
      thr = static_cast<float>(ecb * 0.00034);
    } else if (float_bits(cbn) >= float_bits(d.snr_knee[p])) {
      thr = ecb * d.minval_factor[p];
    } else {
      const double u = cbn;
      thr = static_cast<float>(ecb * (u * u) * (0.0394518 + 1.9306054 * u));
    }
    spread[p] = float_bits(thr) > float_bits(qthr) ? thr : qthr;
  }
}

}  // namespace velqa::analysis
