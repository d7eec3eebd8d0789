// Line energies with 7-bit magnitudes and 8-bit phases, and the
// unpredictability of tracked lines.
#include "analysis/psy_spectrum.h"

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velqa::analysis {
namespace {

// |Y[i]|^2: products and sum carried in double, rounded once.
inline float line_energy(const float* y, int32_t i) {
  const float re = y[2 * i];
  const float im = y[2 * i + 1];
  return static_cast<float>(static_cast<double>(re) * re + static_cast<double>(im) * im);
}

// Octant of line i (OCTANT_BASE's numbering) and the arcsine table index of
// its angle to the nearer axis.
struct LineAngle {
  uint32_t octant;
  int32_t index;  // 0 .. 51
};

inline LineAngle line_angle(const PsyConstTables& t, const float* y, int32_t i, float energy) {
  const uint32_t br = std::bit_cast<uint32_t>(y[2 * i]);
  const uint32_t bi = std::bit_cast<uint32_t>(y[2 * i + 1]);
  const uint32_t abs_re = br & 0x7FFFFFFFu;
  const uint32_t abs_im = bi & 0x7FFFFFFFu;
  const uint32_t o = ((br >> 31) << 2) | ((bi >> 31) << 1) | (abs_re < abs_im ? 1u : 0u);
  // The smaller component over the magnitude: 64 sin of the angle to the nearer axis.
  const float smaller = std::bit_cast<float>((o & 1u) ? abs_re : abs_im);
  int32_t u = round_nearest(static_cast<double>(fast_scaled_rsqrt(t, energy)) * smaller);
  // Only energies that underflow can push u past 45; keep it inside the table.
  if (u > 51) u = 51;
  return {o, u};
}

// Unpredictability of a line of magnitude r and phase `phase` from the two
// analyses before (magnitude and phase of each).
inline float line_unpredictability(const PsyConstTables& t, float r, uint32_t phase, float mag1,
                                   uint32_t phase1, float mag2, uint32_t phase2) {
  // Intermediates in double; d^2 and c are rounded to single once.
  const double predicted = 2.0 * mag1 - mag2;
  const uint32_t delta = (phase2 - 2u * phase1 + phase) & 0xFFu;
  const double r1 = std::bit_cast<float>(std::bit_cast<uint32_t>(r) | 1u);
  float d2 = static_cast<float>(r1 * r1 + predicted * predicted -
                                r1 * predicted * t.phase_cos_table[delta]);
  // A square distance is never negative; guard the table root's sign bit anyway.
  if (std::bit_cast<int32_t>(d2) < 0) d2 = 0.0f;
  const float d = fast_sqrt(t, d2);
  return static_cast<float>(d / (r + (predicted < 0.0 ? -predicted : predicted)));
}

}  // namespace

void psy_energy_phase(const PsyConstTables& t, const float* y, float* e, LineHistory* history,
                      int32_t phase_lines, int32_t model_lines) {
  for (int32_t i = 0; i < phase_lines; ++i) {
    const float energy = line_energy(y, i);
    const LineAngle angle = line_angle(t, y, i, energy);
    const int32_t a = t.arcsine_table[angle.index];
    history[i].mag_cur = fast_sqrt(t, energy);
    history[i].phase_cur =
        static_cast<uint32_t>(OCTANT_BASE[angle.octant] + OCTANT_SIGN[angle.octant] * a) & 0xFFu;
    e[i] = energy;
  }
  for (int32_t i = phase_lines; i < model_lines; ++i) e[i] = line_energy(y, i);
}

void psy_unpredictability(const PsyConstTables& t, LineHistory* history, float* c,
                          int32_t phase_lines) {
  for (int32_t i = 0; i < phase_lines; ++i) {
    LineHistory& h = history[i];
    c[i] = line_unpredictability(t, h.mag_cur, h.phase_cur, h.mag_prev, h.phase_prev, h.mag_prev2,
                                 h.phase_prev2);
    h.mag_prev2 = h.mag_prev;
    h.phase_prev2 = h.phase_prev;
    h.mag_prev = h.mag_cur;
    h.phase_prev = h.phase_cur;
  }
}

namespace {

// One tracked line of the line-tracking kernels: psy_energy_phase's and
// psy_unpredictability's steps for line i, with the history in the ring.
inline void track_line(const PsyConstTables& t, const float* y, float* e, float* c, int32_t i,
                       float* mag_cur, uint32_t* phase_cur, const float* mag1,
                       const uint32_t* phase1, const float* mag2, const uint32_t* phase2) {
  const float energy = line_energy(y, i);
  const LineAngle angle = line_angle(t, y, i, energy);
  const float r = fast_sqrt(t, energy);
  const uint32_t phase =
      t.octant_phase_table[64 * angle.octant + static_cast<uint32_t>(angle.index)];
  e[i] = energy;
  mag_cur[i] = r;
  phase_cur[i] = phase;
  c[i] = line_unpredictability(t, r, phase, mag1[i], phase1[i], mag2[i], phase2[i]);
}

// The ring slots of one analysis: the one it writes and the two before.
struct TrackRing {
  // The pointers refer into the LineTrack they came from and own nothing.
  float* mag_cur;
  uint32_t* phase_cur;
  const float* mag1;
  const uint32_t* phase1;
  const float* mag2;
  const uint32_t* phase2;
};

inline TrackRing ring_of(LineTrack& track) {
  // With newest = 0 this writes slot 1 and reads slots 0 and 2; with newest = 2 it writes slot 0
  // and reads 2 and 1. The three slots always differ, so writing the current values cannot disturb
  // the history being read.
  const int32_t cur = (track.newest + 1) % 3;
  const int32_t one = track.newest;
  const int32_t two = (track.newest + 2) % 3;
  return {track.mag[cur].data(),   track.phase[cur].data(), track.mag[one].data(),
          track.phase[one].data(), track.mag[two].data(),   track.phase[two].data()};
}

// Tracked lines from `first` on one at a time, then the energies of the
// untracked lines; advances the ring. Inline: as a call it cost the Layer III
// analysis 3 %.
inline void track_lines_from(const PsyConstTables& t, const float* y, float* e, LineTrack& track,
                             float* c, int32_t first, int32_t phase_lines, int32_t model_lines) {
  const TrackRing r = ring_of(track);
  int32_t i = first;
  for (; i < phase_lines; ++i) {
    track_line(t, y, e, c, i, r.mag_cur, r.phase_cur, r.mag1, r.phase1, r.mag2, r.phase2);
  }
  for (; i < model_lines; ++i) e[i] = line_energy(y, i);
  track.newest = (track.newest + 1) % 3;
}

#if defined(__SSE2__)
// Four lookups of a 32-bit table at the lanes of idx.
template <typename Table>
inline __m128i gather4(const Table& table, __m128i idx) {
  alignas(16) uint32_t k[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(k), idx);
  return _mm_set_epi32(static_cast<int32_t>(table[k[3]]), static_cast<int32_t>(table[k[2]]),
                       static_cast<int32_t>(table[k[1]]), static_cast<int32_t>(table[k[0]]));
}

// Low 32 bits of round-to-nearest of two pairs of doubles (the magic-number
// rounding of round_nearest), lanes lo0, lo1, hi0, hi1.
inline __m128i round_nearest4(__m128d lo, __m128d hi) {
  // The constant is 1.5 * 2^52. Adding it pushes the fraction out of the mantissa, so the rounded
  // integer is left in the low bits: 38.4 leaves 38. The shuffle picks the low half of each
  // double.
  const __m128d magic = _mm_set1_pd(6755399441055744.0);
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(_mm_add_pd(lo, magic)),
                                         _mm_castpd_ps(_mm_add_pd(hi, magic)),
                                         _MM_SHUFFLE(2, 0, 2, 0)));
}

inline __m128d lo_pd(__m128 v) { return _mm_cvtps_pd(v); }
inline __m128d hi_pd(__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
// This is the one rounding from double to single, matching the casts in track_line.
inline __m128 join_ps(__m128d lo, __m128d hi) {
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// Table root of four floats: the fast_sqrt or fast_scaled_rsqrt pattern.
struct RootPair {
  __m128i sqrt;
  __m128i rsqrt;
};
inline RootPair table_roots(const PsyConstTables& t, __m128i bits) {
  // Bits 16..23 choose the entry, and the exponent bits above them are halved and added for the
  // root or subtracted for its inverse. For 4.0 (0x40800000) the index is 128 and the half is
  // 0x20000000, giving 2.0 and 64 / 2 = 32. An input of zero gives a root of about 7.7e-20, not
  // zero. The sign bit must be clear, or it would be shifted into the exponent.
  const __m128i idx = _mm_and_si128(_mm_srli_epi32(bits, 16), _mm_set1_epi32(0xFF));
  const __m128i half = _mm_srli_epi32(_mm_and_si128(bits, _mm_set1_epi32(0xFF000000)), 1);
  alignas(16) uint32_t k[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(k), idx);
  const RootEntry* rt = t.root_table.data();
  const __m128i sq =
      _mm_set_epi32(static_cast<int32_t>(rt[k[3]].sqrt), static_cast<int32_t>(rt[k[2]].sqrt),
                    static_cast<int32_t>(rt[k[1]].sqrt), static_cast<int32_t>(rt[k[0]].sqrt));
  const __m128i rs =
      _mm_set_epi32(static_cast<int32_t>(rt[k[3]].rsqrt), static_cast<int32_t>(rt[k[2]].rsqrt),
                    static_cast<int32_t>(rt[k[1]].rsqrt), static_cast<int32_t>(rt[k[0]].rsqrt));
  return {_mm_add_epi32(sq, half), _mm_sub_epi32(rs, half)};
}

// Four lines i .. i + 3 of track_line.
inline void track_lines4(const PsyConstTables& t, const float* y, float* e, float* c, int32_t i,
                         float* mag_cur, uint32_t* phase_cur, const float* mag1,
                         const uint32_t* phase1, const float* mag2, const uint32_t* phase2) {
  const __m128 v0 = _mm_loadu_ps(y + 2 * i);
  const __m128 v1 = _mm_loadu_ps(y + 2 * i + 4);
  // The input alternates real and imaginary parts; the shuffles collect the even and the odd
  // floats.
  const __m128 re = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 im = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
  const __m128d re_lo = lo_pd(re), re_hi = hi_pd(re);
  const __m128d im_lo = lo_pd(im), im_hi = hi_pd(im);
  const __m128 energy = join_ps(_mm_add_pd(_mm_mul_pd(re_lo, re_lo), _mm_mul_pd(im_lo, im_lo)),
                                _mm_add_pd(_mm_mul_pd(re_hi, re_hi), _mm_mul_pd(im_hi, im_hi)));
  _mm_storeu_ps(e + i, energy);
  const RootPair root = table_roots(t, _mm_castps_si128(energy));
  const __m128 r = _mm_castsi128_ps(root.sqrt);
  _mm_storeu_ps(mag_cur + i, r);

  // Octant and the smaller component.
  const __m128i br = _mm_castps_si128(re);
  const __m128i bi = _mm_castps_si128(im);
  const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
  const __m128i abs_re = _mm_and_si128(br, magnitude);
  const __m128i abs_im = _mm_and_si128(bi, magnitude);
  const __m128i swap = _mm_cmplt_epi32(abs_re, abs_im);  // both below 2^31: signed is fine
  const __m128i o = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_srli_epi32(br, 31), 2),
                                              _mm_slli_epi32(_mm_srli_epi32(bi, 31), 1)),
                                 _mm_srli_epi32(swap, 31));
  // Picks, lane by lane, the component that is smaller in size, using the comparison mask instead
  // of a branch.
  const __m128 smaller =
      _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(swap, abs_re), _mm_andnot_si128(swap, abs_im)));
  const __m128 rs = _mm_castsi128_ps(root.rsqrt);
  __m128i u =
      round_nearest4(_mm_mul_pd(lo_pd(rs), lo_pd(smaller)), _mm_mul_pd(hi_pd(rs), hi_pd(smaller)));
  const __m128i limit = _mm_set1_epi32(51);
  // SSE2 has no 32-bit signed minimum, so the limit is applied with a mask. It must come before
  // the lookup to keep u within its 64-entry row.
  const __m128i over = _mm_cmpgt_epi32(u, limit);
  u = _mm_or_si128(_mm_and_si128(over, limit), _mm_andnot_si128(over, u));
  const __m128i phase = gather4(t.octant_phase_table, _mm_add_epi32(_mm_slli_epi32(o, 6), u));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(phase_cur + i), phase);

  // Unpredictability.
  const __m128 m1 = _mm_loadu_ps(mag1 + i);
  const __m128 m2 = _mm_loadu_ps(mag2 + i);
  const __m128d two = _mm_set1_pd(2.0);
  const __m128d pred_lo = _mm_sub_pd(_mm_mul_pd(two, lo_pd(m1)), lo_pd(m2));
  const __m128d pred_hi = _mm_sub_pd(_mm_mul_pd(two, hi_pd(m1)), hi_pd(m2));
  const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(phase1 + i));
  const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(phase2 + i));
  // Adding p1 to itself stands in for the doubling; unsigned wrap-around does no harm because only
  // the low eight bits are kept.
  const __m128i delta = _mm_and_si128(
      _mm_add_epi32(_mm_sub_epi32(p2, _mm_add_epi32(p1, p1)), phase), _mm_set1_epi32(0xFF));
  alignas(16) uint32_t k[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(k), delta);
  const float* cos_table = t.phase_cos_table.data();
  const __m128 cosine =
      _mm_set_ps(cos_table[k[3]], cos_table[k[2]], cos_table[k[1]], cos_table[k[0]]);
  const __m128 r1 = _mm_castsi128_ps(_mm_or_si128(root.sqrt, _mm_set1_epi32(1)));
  const auto d2_half = [](__m128d r1d, __m128d pred, __m128d cos_d) {
    return _mm_sub_pd(_mm_add_pd(_mm_mul_pd(r1d, r1d), _mm_mul_pd(pred, pred)),
                      _mm_mul_pd(_mm_mul_pd(r1d, pred), cos_d));
  };
  __m128 d2 = join_ps(d2_half(lo_pd(r1), pred_lo, lo_pd(cosine)),
                      d2_half(hi_pd(r1), pred_hi, hi_pd(cosine)));
  // The signed comparison tests the sign bit, so negative values and -0.0 become +0.0 before the
  // table root.
  const __m128i negative = _mm_cmplt_epi32(_mm_castps_si128(d2), _mm_setzero_si128());
  d2 = _mm_castsi128_ps(_mm_andnot_si128(negative, _mm_castps_si128(d2)));
  const __m128 d = _mm_castsi128_ps(table_roots(t, _mm_castps_si128(d2)).sqrt);
  const auto c_half = [](__m128d dd, __m128d rd, __m128d pred) {
    // Builds the absolute value of the prediction. The sum with rd cannot be zero, since the table
    // root gives a small positive magnitude even for zero energy.
    const __m128d below = _mm_cmplt_pd(pred, _mm_setzero_pd());
    const __m128d negated = _mm_sub_pd(_mm_setzero_pd(), pred);
    const __m128d size = _mm_or_pd(_mm_and_pd(below, negated), _mm_andnot_pd(below, pred));
    return _mm_div_pd(dd, _mm_add_pd(rd, size));
  };
  _mm_storeu_ps(c + i,
                join_ps(c_half(lo_pd(d), lo_pd(r), pred_lo), c_half(hi_pd(d), hi_pd(r), pred_hi)));
}
#endif

}  // namespace

void psy_track_lines_scalar(const PsyConstTables& t, const float* y, float* e, LineTrack& track,
                            float* c, int32_t phase_lines, int32_t model_lines) {
  track_lines_from(t, y, e, track, c, 0, phase_lines, model_lines);
}

#if defined(__SSE2__)
void psy_track_lines_sse2(const PsyConstTables& t, const float* y, float* e, LineTrack& track,
                          float* c, int32_t phase_lines, int32_t model_lines) {
  const TrackRing r = ring_of(track);
  int32_t i = 0;
  // Stops before a group would pass phase_lines. With 10 tracked lines, 0..7 go in two groups and
  // track_lines_from handles 8 and 9, the untracked energies and the ring advance, so `newest`
  // must not be moved here.
  for (; i + 4 <= phase_lines; i += 4) {
    track_lines4(t, y, e, c, i, r.mag_cur, r.phase_cur, r.mag1, r.phase1, r.mag2, r.phase2);
  }
  track_lines_from(t, y, e, track, c, i, phase_lines, model_lines);
}
#endif

}  // namespace velqa::analysis
