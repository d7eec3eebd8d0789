// Headroom of the quality coder on loud input. Band limiting and coding
// noise both add to a signal's peaks, so a master that reaches full scale
// decodes with clipped samples. Each call's samples pass a gain that keeps
// the input's peak under a ceiling below full scale: known one call ahead
// (the held call), the gain falls over a few samples before a peak (masked
// by it), comes back towards 1 slowly after it, and stays 1 on input whose
// peaks stay under the ceiling.
#pragma once

#include <cstdint>

namespace velqa::layer3 {

struct Layer3State;

// The limiter's kernels (a family of layer3_kernels.h), on blocks of
// LIMIT_BLOCK_SAMPLES samples in memory order:
// peaks[j] = the largest |x| of block j (0 for none; a NaN never wins), and
// block j of x times its gain ramp, a + d (16 - i) at sample i (a =
// edge[blocks - 1 - j], d = (edge[blocks - j] - a) / 16: edge[k] is the
// gain at the newer end of the k-th block from the end).
inline constexpr int32_t LIMIT_BLOCK_SAMPLES = 16;
using LimitPeaksFn = void (*)(const float* x, int32_t blocks, float* peaks);
using LimitRampsFn = void (*)(float* x, int32_t blocks, const float* edge);
void limit_peaks_scalar(const float* x, int32_t blocks, float* peaks);
void limit_ramps_scalar(float* x, int32_t blocks, const float* edge);
void limit_peaks_sse2(const float* x, int32_t blocks, float* peaks);  // SSE2 builds
void limit_ramps_sse2(float* x, int32_t blocks, const float* edge);   // SSE2 builds

// The gain at the end of the last call limited (1: none).
struct QualityLimiter {
  float gain = 1.0f;
  float ceiling = 0.0f;  // largest input peak passed unchanged, 16-bit units
  float release = 0.0f;  // share of the distance to 1 the gain rises by per block
  LimitPeaksFn peaks = limit_peaks_scalar;  // the stream's kernels (quality_setup)
  LimitRampsFn ramps = limit_ramps_scalar;
};

// Sets the ceiling for a stream by its bitrate per channel (kbit/s).
void quality_limiter_setup(QualityLimiter& l, int32_t channel_kbps);
// Applies the gain to the current call of the analysis histories (raw as
// the input stage wrote it), with the held call `ahead` of it still raw.
void quality_limit_call(Layer3State& s);

}  // namespace velqa::layer3
