// The step domain the quality coder's two granule coders share (long
// granules: long_granule.cpp; short granules: switched_granule.cpp), and
// what both do in it: the magnitudes of a granule's lines, the step tables,
// the finest step a band's magnitudes allow, the scalefactor that brings a
// band to its step within its field, and the bisection of a granule's
// common offset against its bits.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "layer3/granule_analysis.h"
#include "layer3/huffman.h"
#include "layer3/quantizer.h"
#include "layer3/sfb_bands.h"

namespace velqa::layer3 {

// Steps are global gains: at step s a quantized magnitude q decodes to
// q^(4/3) 2^((s - STEP_ORIGIN) / 4) in the spectrum's units (16-bit PCM
// scale), the standard's 2^((global_gain - 210) / 4) times 2^15.
inline constexpr int32_t STEP_ORIGIN = 150;
// The step tables run from step -STEP_OFFSET (index 0) to LAST_TABLE_STEP.
inline constexpr int32_t STEP_OFFSET = 128;
inline constexpr int32_t STEP_TABLE = 528;
inline constexpr int32_t FIRST_TABLE_STEP = -STEP_OFFSET;
inline constexpr int32_t LAST_TABLE_STEP = STEP_TABLE - STEP_OFFSET - 1;
// The global_gain field's range (8 bits).
inline constexpr int32_t MAX_GLOBAL_GAIN = 255;

// Tables shared by every stream, built once.
struct StepTables {
  std::array<float, STEP_TABLE> inv34;      // 2^(-3 (s - STEP_ORIGIN) / 16) by s + STEP_OFFSET
  std::array<float, STEP_TABLE> amplitude;  // 2^((s - STEP_ORIGIN) / 4): reconstruction scale
  const float* pow43;                       // i^(4/3), the quantizer's table
};
const StepTables& step_tables();

inline float step_inv34(const StepTables& t, int32_t s) {
  return t.inv34[static_cast<size_t>(s + STEP_OFFSET)];
}
inline float step_amplitude(const StepTables& t, int32_t s) {
  return t.amplitude[static_cast<size_t>(s + STEP_OFFSET)];
}

// The lines' signs into `signs`, their magnitudes into xr (in place) and
// |x|^(3/4) into xr34 (by the stream's kernel `pow34`).
void take_magnitudes(float* xr, SignBytes& signs, float* xr34, Pow34Fn pow34);

// Noise energy sum (x[i] - pow43[q] amp)^2 of n lines, q each line's
// magnitude at the step of inv34 (quantize_line), in four interleaved
// partial sums of a fixed order (lines i, i + 4 ... in partial i % 4, added
// (0 + 1) + (2 + 3), then the lines past the last four one by one): the
// plain kernel and the SSE2 one, bit for bit the same.
using BandNoiseFn = float (*)(const float* x, const float* x34, int32_t n, float inv34, float amp,
                              const float* pow43);
float band_noise_scalar(const float* x, const float* x34, int32_t n, float inv34, float amp,
                        const float* pow43);
float band_noise_sse2(const float* x, const float* x34, int32_t n, float inv34, float amp,
                      const float* pow43);  // SSE2 builds
// Sum of the square roots of n values x >= 0, each within about 4 %
// (rough_sqrt), in the same partial sums as the noise.
using RootSumFn = float (*)(const float* x, int32_t n);
float root_sum_scalar(const float* x, int32_t n);
float root_sum_sse2(const float* x, int32_t n);  // SSE2 builds

// Square root of x >= 0 within about 4 % (halved exponent), for first
// guesses; branch-free, unlike std::sqrt with its error handling.
inline float rough_sqrt(float x) {
  return std::bit_cast<float>((std::bit_cast<uint32_t>(x) >> 1) + 0x1FBD1DF5u);
}

// log2 of a positive normal float within about 0.01: for first guesses that
// exact checks then correct.
inline float rough_log2(float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  const float m = std::bit_cast<float>((b & 0x7FFFFFu) | 0x3F800000u);  // [1, 2)
  const float e = static_cast<float>(static_cast<int32_t>(b >> 23) - 127);
  return e + (m - 1.0f) * (1.3465552f - 0.3465552f * m);
}

// Whether a band whose largest |x|^(3/4) is peak34 quantizes below `bound`
// at step s (compared before the quantizer's clip).
inline bool peak_fits(const StepTables& t, float peak34, float bound, int32_t s) {
  return peak34 * step_inv34(t, s) + QUANT_ROUNDING < bound;
}

// The step at which peak34 reaches `bound`, from the power law (within a
// step or two): a start for smallest_fitting_step.
inline int32_t fitting_step_guess(float peak34, float bound) {
  const float guess = static_cast<float>(STEP_ORIGIN) +
                      (16.0f / 3.0f) * rough_log2(peak34 / (bound - QUANT_ROUNDING));
  return static_cast<int32_t>(std::floor(guess));
}

// The smallest step in [lowest, highest] at which peak34 quantizes below
// `bound`; `highest` when none does. Finer steps only raise the magnitudes,
// so the answer does not depend on `start` (clamped into the range): a close
// start makes the walk short.
inline int32_t smallest_fitting_step(const StepTables& t, float peak34, float bound, int32_t lowest,
                                     int32_t highest, int32_t start) {
  int32_t s = std::clamp(start, lowest, highest);
  while (s > lowest && peak_fits(t, peak34, bound, s - 1)) --s;
  while (s < highest && !peak_fits(t, peak34, bound, s)) ++s;
  return s;
}

// The magnitude bound of the Huffman tables (escapes included).
inline constexpr float CODABLE_BOUND = static_cast<float>(MAX_CODABLE_MAGNITUDE + 1);

// Largest scalefactor band `sfb` may carry (its field's width): long
// layouts as the quality coder writes them (4 bits below band 11, 3 bits up
// to band 20, none for band 21), short layouts by version (MPEG-2 intensity
// frames give the second channel 4 bits everywhere; band 12 has none).
constexpr int32_t scalefactor_field_max(bool short_block, int32_t id, bool intensity, int32_t sfb) {
  if (short_block) {
    if (sfb >= 12) return 0;
    if (id == 0 && intensity) return 15;
    return sfb < 6 ? 15 : 7;
  }
  if (sfb >= LONG_BANDS) return 0;
  return sfb < 11 ? 15 : 7;
}

// Scalefactor units that bring a band `distance` steps finer, at
// scalefac_scale `scale` (2 or 4 steps a unit): ceil(distance / (2 << scale)).
constexpr int32_t scalefactor_units(int32_t distance, int32_t scale) {
  return (distance + (2 << scale) - 1) >> (scale + 1);
}

// How a bisection's midpoint rounds; each coder's streams were made with
// its own.
enum class Midpoint { kDown, kTowardZero };

// A granule's bits fall (or stay) as its common offset grows. With `miss`
// an offset whose bits do not fit and `fit` one whose bits do (or the
// coarsest searched), the smallest fitting offset between them.
template <Midpoint M, typename Fits>
int32_t bisect_fitting(int32_t miss, int32_t fit, Fits fits) {
  while (fit - miss > 1) {
    const int32_t mid = M == Midpoint::kDown ? miss + (fit - miss) / 2 : (miss + fit) / 2;
    if (fits(mid)) {
      fit = mid;
    } else {
      miss = mid;
    }
  }
  return fit;
}

}  // namespace velqa::layer3
