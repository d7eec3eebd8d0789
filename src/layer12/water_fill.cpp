#include "layer12/water_fill.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velqa::layer12 {
namespace {

// One entry in sweep order; true when the budget is spent.
inline bool visit(FillEntries w, int32_t e, int32_t threshold, int32_t& bits_left,
                  int32_t& next_m) {
  int32_t v = w.neg_smr[e];
  if (v <= threshold) {
    const AllocStep step = (*w.steps)[e][w.alloc_index[e]];
    if (step.cost > bits_left) {
      w.neg_smr[e] = v = DROPPED_OUT;
    } else {
      ++w.alloc_index[e];
      w.neg_smr[e] = v = v + step.gain;
      bits_left -= step.cost;
      if (bits_left < MIN_USEFUL_BITS) return true;
    }
  }
  next_m = std::min(next_m, v);
  return false;
}

// Entries e, e + step, ... < r.end, one by one; true when the budget is spent.
// kStride: the step where it is known when compiled (1, 2), else 0 (r.step).
template <int32_t kStride = 0>
inline bool visit_from(FillEntries w, int32_t e, EntryRange r, int32_t threshold,
                       int32_t& bits_left, int32_t& next_m) {
  const int32_t step = kStride != 0 ? kStride : r.step;
  for (; e < r.end; e += step) {
    if (visit(w, e, threshold, bits_left, next_m)) return true;
  }
  return false;
}

// The sweeps, each by `sweep(threshold, bits, next_m)` (true when the budget
// is spent; else next_m is the smallest demand after it, the next sweep's
// minimum). The budget stays in a local while the sweeps run: a store through
// the demand pointer could otherwise alias it and force reloads.
template <typename Sweep>
inline void fill(FillEntries w, EntryRange r, int32_t& bits_left, int32_t window, bool mono_stop,
                 Sweep sweep) {
  int32_t m = std::numeric_limits<int32_t>::max();
  for (int32_t e = r.first; e < r.end; e += r.step) m = std::min(m, w.neg_smr[e]);
  int32_t bits = bits_left;
  for (;;) {
    if (mono_stop ? m + window >= DROPPED_OUT : m >= DROPPED_OUT) break;
    int32_t next_m = std::numeric_limits<int32_t>::max();
    if (sweep(m + window, bits, next_m) || bits < MIN_USEFUL_BITS) break;
    m = next_m;
    window = WINDOW;
  }
  bits_left = bits;
}

// The scalar water-filling at stride kStride (see visit_from).
template <int32_t kStride>
inline void fill_one_by_one(FillEntries w, EntryRange r, int32_t& bits_left, int32_t window,
                            bool mono_stop) {
  fill(w, r, bits_left, window, mono_stop, [&](int32_t threshold, int32_t& bits, int32_t& next_m) {
    return visit_from<kStride>(w, r.first, r, threshold, bits, next_m);
  });
}

}  // namespace

// The coder's strides (1: stereo and joint, 2: mono and dual) are compiled
// apart; any other runs with the stride read at run time.
void water_fill_scalar(FillEntries w, EntryRange r, int32_t& bits_left, int32_t window,
                       bool mono_stop) {
  if (r.step == 1) {
    fill_one_by_one<1>(w, r, bits_left, window, mono_stop);
  } else if (r.step == 2) {
    fill_one_by_one<2>(w, r, bits_left, window, mono_stop);
  } else {
    fill_one_by_one<0>(w, r, bits_left, window, mono_stop);
  }
}

#if defined(__SSE2__)
namespace {

inline __m128i min_epi32(__m128i a, __m128i b) {
  const __m128i a_less = _mm_cmplt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(a_less, a), _mm_andnot_si128(a_less, b));
}

// Most entries lie above the threshold: test four at a time and visit only
// groups that hold one in reach, in the same order. An entry left unvisited
// keeps its demand, so only the group minimum is taken.
inline bool unit_stride_sweep(FillEntries w, EntryRange r, int32_t threshold, int32_t& bits_left,
                              int32_t& next_m) {
  const __m128i limit = _mm_set1_epi32(threshold);
  __m128i above_min = _mm_set1_epi32(std::numeric_limits<int32_t>::max());
  int32_t e = r.first;
  for (; e + 4 <= r.end; e += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.neg_smr + e));
    if (_mm_movemask_epi8(_mm_cmpgt_epi32(v, limit)) == 0xFFFF) {
      above_min = min_epi32(above_min, v);
      continue;
    }
    for (int32_t k = 0; k < 4; ++k) {
      if (visit(w, e + k, threshold, bits_left, next_m)) return true;
    }
  }
  above_min = min_epi32(above_min, _mm_shuffle_epi32(above_min, _MM_SHUFFLE(1, 0, 3, 2)));
  above_min = min_epi32(above_min, _mm_shuffle_epi32(above_min, _MM_SHUFFLE(2, 3, 0, 1)));
  next_m = std::min(next_m, _mm_cvtsi128_si32(above_min));
  return visit_from<1>(w, e, r, threshold, bits_left, next_m);
}

}  // namespace

// Unit stride in groups of four; other strides one by one, as the scalar twin.
void water_fill_sse2(FillEntries w, EntryRange r, int32_t& bits_left, int32_t window,
                     bool mono_stop) {
  if (r.step != 1) {
    water_fill_scalar(w, r, bits_left, window, mono_stop);
    return;
  }
  fill(w, r, bits_left, window, mono_stop, [&](int32_t threshold, int32_t& bits, int32_t& next_m) {
    return unit_stride_sweep(w, r, threshold, bits, next_m);
  });
}
#endif

}  // namespace velqa::layer12
