// Stream-independent lookup tables of the psychoacoustic model and the fast
// square root, scaled inverse root and base-2 logarithm that read them through
// the bit fields of IEEE single floats (7-bit mantissa resolution).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace velqa::analysis {

// Bit patterns for x_j = float with pattern 0x3F000000 + j * 0x10000 (0.5 <= x_j < 2).
struct RootEntry {
  uint32_t rsqrt;  // pattern of 1/sqrt(x_j) + 0x22800000
  uint32_t sqrt;   // pattern of sqrt(x_j) - 0x1F800000
};

struct PsyConstTables {
  std::array<float, 1024> window_1024;    // WINDOW_1024, sums to 1
  std::array<float, 512> window_512;      // WINDOW_512
  std::array<float, 1024> fft_twiddle;    // FFT_TWIDDLE: 512 complex, e^(-2 pi j i / 512)
  std::array<float, 512> split_twiddle;   // SPLIT_TWIDDLE: 256 complex, e^(-j (i + 256) pi / 512)
  float sqrt_half;                        // SQRT_HALF
  std::array<RootEntry, 256> root_table;  // ROOT_TABLE
  std::array<uint8_t, 52> arcsine_table;  // ARCSINE_TABLE: asin(k/64) in 1/256 turn
  // Phase of octant o for arcsine index u (0..51): (OCTANT_BASE[o] +
  // OCTANT_SIGN[o] * ARCSINE_TABLE[u]) & 255 at 64 o + u.
  std::array<uint8_t, 512> octant_phase_table;
  std::array<float, 256> phase_cos_table;  // PHASE_COS_TABLE: 2 cos(pi i / 128)
  std::array<int32_t, 128> log2_table;     // LOG2_TABLE: round(128 log2(1 + m/128))
  std::array<float, 200> snr_step_table;   // SNR_STEP_TABLE: 10^(-i/40)
  // FFT_TWIDDLE regrouped per FFT pass in split form, row a, column b:
  // pass 1 of the 1024-point FFT FFT_TWIDDLE[a b], of the 512-point FFT
  // FFT_TWIDDLE[2 a b]; pass 2 of both FFT_TWIDDLE[8 a b].
  std::array<std::array<float, 64>, 8> pass1_1024_re, pass1_1024_im;
  std::array<std::array<float, 64>, 4> pass1_512_re, pass1_512_im;
  std::array<std::array<float, 8>, 8> pass2_re, pass2_im;
  // SPLIT_TWIDDLE in split form for the two FFT sizes: entry k of the
  // 1024-point split is SPLIT_TWIDDLE[k], of the 512-point split [2 k].
  std::array<float, 256> split_1024_re, split_1024_im;
  std::array<float, 128> split_512_re, split_512_im;
};

// Phase of each octant as base + sign * asin value (1/256 turn); the octant
// is 4 (real part negative) + 2 (imaginary part negative) + 1 (|re| < |im|).
inline constexpr std::array<int32_t, 8> OCTANT_BASE = {0, 64, 0, 192, 128, 64, 128, 192};
inline constexpr std::array<int32_t, 8> OCTANT_SIGN = {1, -1, -1, 1, -1, 1, 1, -1};

// Built on first use (thread-safe) and never changed.
const PsyConstTables& psy_const_tables();

inline uint32_t root_index(uint32_t b) { return (b >> 16) & 0xFF; }
inline uint32_t half_exponent(uint32_t b) { return (b & 0xFF000000u) >> 1; }

// sqrt(x) with x's mantissa cut to 7 bits; x >= 0 (0 gives about 7.7e-20).
inline float fast_sqrt(const PsyConstTables& t, float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  return std::bit_cast<float>(t.root_table[root_index(b)].sqrt + half_exponent(b));
}

// 64 / sqrt(x) with the same cut; x >= 0.
inline float fast_scaled_rsqrt(const PsyConstTables& t, float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  return std::bit_cast<float>(t.root_table[root_index(b)].rsqrt - half_exponent(b));
}

// About 128 log2(x) for x >= 0 (0 gives -16256).
inline int32_t log2_q7(const PsyConstTables& t, float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  return 128 * (static_cast<int32_t>((b >> 23) & 0xFF) - 127) + t.log2_table[(b >> 16) & 0x7F];
}

// Round to nearest (ties to even) for |x| < 2^31, without a library call:
// adding 1.5 * 2^52 leaves the integer in the low bits of the double.
inline int32_t round_nearest(double x) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(std::bit_cast<uint64_t>(x + 6755399441055744.0)));
}

}  // namespace velqa::analysis
