// 32-band polyphase analysis filterbank: the standard's 512-tap window and
// 32x64 cosine matrix, computed as a folded windowing step (504 products per
// time slot) followed by a fast recursive 32-point transform (80 products).
#pragma once

#include <array>
#include <cstdint>

namespace velqa::analysis {

inline constexpr int32_t SUBBANDS = 32;
inline constexpr int32_t WINDOW_TAPS = 512;
inline constexpr int32_t FOLDED_VALUES = 32;
inline constexpr int32_t LAYER12_SLOTS = 36;
inline constexpr int32_t LAYER3_SLOTS = 18;

// Output store of the filterbank, in one of two views.
// Layer I/II: [36 slots][32 subbands][2 channels], element 64 t + 2 k + ch.
// Layer III:  [2 channels][2 halves][32 subbands][18 slots],
//             element 1152 ch + 576 h + 18 k + t.
// Starts zeroed; nothing clears it again.
struct SubbandBuffer {
  alignas(32) std::array<float, 2304> values{};

  // Output position for polyphase_analyze_layer12 (element (0, 0, ch)).
  float* layer12_channel(int32_t ch) { return values.data() + ch; }
  float layer12(int32_t t, int32_t k, int32_t ch) const { return values[64 * t + 2 * k + ch]; }

  // Output position for polyphase_analyze_layer3 (element (ch, h, 0, 0)).
  float* layer3_half(int32_t ch, int32_t h) { return values.data() + 1152 * ch + 576 * h; }
  const float* layer3_half(int32_t ch, int32_t h) const {
    return values.data() + 1152 * ch + 576 * h;
  }
  float layer3(int32_t ch, int32_t h, int32_t k, int32_t t) const {
    return values[1152 * ch + 576 * h + 18 * k + t];
  }
};

// The 31 transform factors 2 cos((2m + 1) pi / (2N)), for N = 32 (16 values),
// 16, 8, 4 and 2 (the last is sqrt 2), computed in extended precision and
// rounded to single precision. Constant data, available before any set-up.
extern const std::array<float, 31> COS_FACTORS;

// The window as window_and_fold consumes it: the weight of x[i + 64 j] at
// [64 j + i], that is w[16 + 64 j] in full, every other coefficient halved
// (the folded values carry the factor 1/2) and negated for i = 49..63 (the
// folded values y[17..31] subtract them). The eight w[48 + 64 j] have a zero
// matrix coefficient: their entries hold 0 and are never read (504 products
// per slot).
struct FoldedWindow {
  std::array<float, WINDOW_TAPS> values{};
  bool operator==(const FoldedWindow&) const = default;
};
extern const FoldedWindow FOLDED_WINDOW;

// Builds a FoldedWindow from a full 512-entry window (for tests with altered windows).
FoldedWindow fold_window(const std::array<float, WINDOW_TAPS>& window);

// Windowing and folding of one slot: x[0..511] (x[0] the newest sample) to
// the 32 folded values y[0] = Y[16], y[n] = (Y[16 + n] + Y[16 - n]) / 2
// (n = 1..16), y[n] = (Y[16 + n] - Y[80 - n]) / 2 (n = 17..31), where
// Y[i] = sum_j w[i + 64 j] x[i + 64 j].
using WindowFoldFn = void (*)(const FoldedWindow& window, const float* x, float* y);

// One driver: all slots of one channel's call, with FOLDED_WINDOW.
// Layer I/II: 36 slots (1152 samples); `input` the start of the channel's
// ChannelBuffer (reads elements 0..1631), `output` SubbandBuffer::layer12_channel(ch).
// Layer III: 18 slots (576 samples, one granule); `input` element 576
// (granule 0) or 0 (granule 1) of the channel's ChannelBuffer (reads 1056
// elements), `output` SubbandBuffer::layer3_half(ch, 1 - granule).
// The drivers run the transform on four slots side by side, with identical
// per-slot results.
using PolyphaseFn = void (*)(const float* input, float* output);

// The kernels of the family, scalar and SSE2 twins with the same bits. A
// stream takes them from its AnalysisKernels table (analysis_kernels.h).
void window_and_fold_scalar(const FoldedWindow& window, const float* x, float* y);
void polyphase_analyze_layer12_scalar(const float* input, float* output);
void polyphase_analyze_layer3_scalar(const float* input, float* output);
#if defined(__SSE2__)
void window_and_fold_sse2(const FoldedWindow& window, const float* x, float* y);
void polyphase_analyze_layer12_sse2(const float* input, float* output);
void polyphase_analyze_layer3_sse2(const float* input, float* output);
#endif

// The same three through the best kernel set (tests, benchmarks, and callers
// whose state holds no kernel table yet).
void window_and_fold(const FoldedWindow& window, const float* x, float* y);
void polyphase_analyze_layer12(const float* input, float* output);
void polyphase_analyze_layer3(const float* input, float* output);

// The 32-point transform of the folded values (the recursive even/odd split,
// evaluated breadth-first, 80 products); subband k goes to out[k * stride].
void fast_matrix_32(const float* y, float* out, int32_t stride);

// Either driver with an explicit window, scalar kernels (tests).
void polyphase_analyze(const FoldedWindow& window, const float* input, float* output, int32_t slots,
                       int32_t slot_stride, int32_t subband_stride);

}  // namespace velqa::analysis
