// Layer III hybrid filterbank: the polyphase subband samples of two granules
// form 36-sample blocks per subband, windowed (normal long window) and
// transformed by an 18-line MDCT, then alias-reduced. Also the two spectrum
// helpers of the granule loops: the stereo difference measure and the blend.
#pragma once

#include <array>
#include <cstdint>

#include "analysis/filterbank.h"
#include "common/kernel_set.h"
#include "input/input_stage.h"
#include "layer3/sfb_bands.h"

namespace velqa::layer3 {

inline constexpr int32_t MAX_BLEND_LINES = 288;

// Spectral lines of one channel: line i of subband sb at index 18 sb + i.
using ChannelSpectrum = std::array<float, GRANULE_LINES>;
// Both channels of one granule; channel 1 directly follows channel 0.
using GranuleSpectrum = std::array<ChannelSpectrum, 2>;

// Block types of the Layer III window sequence (the values of block_type).
// Start and stop blocks are long blocks whose windows overlap a short block
// on one side; a short block is three 12-sample MDCTs per subband.
enum BlockType : int32_t { kNormalBlock = 0, kStartBlock = 1, kShortBlock = 2, kStopBlock = 3 };
using ChannelBlockTypes = std::array<int32_t, 2>;  // per channel of a granule

// Hybrid filterbank output, [2 granules][2 channels][576], single precision.
// Cleared by the Layer III set-up; lines from 18 x band_limit on stay 0.
struct Layer3Spectrum {
  alignas(32) std::array<GranuleSpectrum, 2> values{};
};

// Windowed long-block MDCT of four subbands side by side: prev and fresh hold
// each subband's 18 slots of the previous and the new half (subband l at
// 18 l), out its 18 lines at 18 l. A kernel of the Layer III table
// (layer3_kernels.h): the scalar twin and the SSE2 one give the same bits.
using MdctLong4Fn = void (*)(const float* prev, const float* fresh, float* out);
void mdct_long_4_scalar(const float* prev, const float* fresh, float* out);
void mdct_long_4_sse2(const float* prev, const float* fresh, float* out);  // SSE2 builds

// Per-stream values of the hybrid filterbank (set by init_hybrid_tables).
struct HybridState {
  // Settings recorded at set-up.
  int32_t sample_rate_index = 0;
  int32_t id = 1;
  int32_t coded_lines = 0;
  int32_t band_limit = 0;  // subbands transformed, 1..30
  // The stream's kernels, chosen by init_hybrid_tables from its kernel set.
  analysis::PolyphaseFn polyphase = analysis::polyphase_analyze_layer3_scalar;
  MdctLong4Fn mdct_long_4 = mdct_long_4_scalar;
  // Stereo blend weights, built on the first blend_stereo_lines call.
  int32_t blend_count = 0;  // lines blended; 0 = not built yet
  std::array<float, MAX_BLEND_LINES> blend_weights{};
};

// Constant tables (single precision), built once at compile time.
// MDCT_WINDOW[n] = +-sin(pi/36 (n + 0.5)) x 0.11111111f (plus for n < 9).
extern const std::array<float, 36> MDCT_WINDOW;
// Alias-reduction butterflies 1/sqrt(1 + c^2) and c/sqrt(1 + c^2).
extern const std::array<float, 8> ALIAS_CS;
extern const std::array<float, 8> ALIAS_CA;
// Constants of the fast 18-point DCT-IV.
struct Dct4Tables {
  std::array<float, 18> pre;   // 2 cos(m pi / 72), m = 1, 3, ..., 35
  std::array<float, 9> odd;    // 2 cos(m pi / 36), m = 1, 3, ..., 17
  std::array<float, 36> dct9;  // cos(l k pi / 36), k = 0, 2, ..., 16 (outer), l = 1, 3, 5, 7
};
extern const Dct4Tables DCT4_TABLES;

// Set-up of one stream (called once by the Layer III set-up): records the
// stream's rate index, id, coded line count and band limit (clamped to
// 1..30) and resets the stereo blend.
void init_hybrid_tables(HybridState& state, int32_t sample_rate_index, int32_t id,
                        int32_t coded_lines, int32_t band_limit,
                        KernelSet kernels = KernelSet::kBest);

// One granule g (0 or 1) of `channels` channels (1 or 2; channel 1 uses
// `right`): polyphase analysis of the granule (ChannelBuffer element 576 for
// g = 0, element 0 for g = 1) into half 1 - g of the SubbandBuffer, frequency
// inversion, MDCT and alias reduction into spectrum.values[g][ch].
void hybrid_filterbank_granule(const HybridState& state, const input::ChannelBuffer& left,
                               const input::ChannelBuffer& right, analysis::SubbandBuffer& subbands,
                               Layer3Spectrum& spectrum, int32_t granule, int32_t channels);

// The same with a block type per channel. Normal blocks give exactly the
// bits of hybrid_filterbank_granule. Start and stop blocks use their long
// windows and are alias-reduced; a short block holds window w, line k of
// subband sb at 18 sb + 3 k + w (the order a decoder's inverse transform
// reads) and is not alias-reduced.
void hybrid_filterbank_granule_typed(const HybridState& state, const input::ChannelBuffer& left,
                                     const input::ChannelBuffer& right,
                                     analysis::SubbandBuffer& subbands, Layer3Spectrum& spectrum,
                                     int32_t granule, int32_t channels,
                                     const ChannelBlockTypes& block_types);

// Granule 0 then granule 1 (MPEG-1 frames).
void hybrid_filterbank_frame(const HybridState& state, const input::ChannelBuffer& left,
                             const input::ChannelBuffer& right, analysis::SubbandBuffer& subbands,
                             Layer3Spectrum& spectrum, int32_t channels);

// trunc(100 x sum |L^2 - R^2| / (1 + sum (L^2 + R^2))) over lines 0..lines-1
// of the granule's two channels; 0..100 (lines is clamped to 0..576).
int32_t stereo_difference_percent(const GranuleSpectrum& granule, int32_t lines);

// Pulls the low lines of the granule's two channels towards their mean. The
// weights are built from `count` on the first call of the stream (count
// limited to 288) and kept for later calls.
void blend_stereo_lines(HybridState& state, GranuleSpectrum& granule, int32_t count);

// The 18-point DCT-IV X[k] = sum u[n] cos(pi/72 (2n + 1)(2k + 1)) (fast scheme).
void dct4_18(const float* u, float* x);

// Long windows of start and stop blocks, with MDCT_WINDOW's factor and sign
// pattern (plus for n < 9), so that they fold like it.
extern const std::array<float, 36> START_WINDOW;
extern const std::array<float, 36> STOP_WINDOW;
// One subband of block type 0..3: prev and fresh its 18 slots of the
// previous and the new half, out its 18 lines (short blocks interleaved by
// window, 3 k + w). Long types fold and use dct4_18.
void mdct_block(const float* prev, const float* fresh, int32_t block_type, float* out);

}  // namespace velqa::layer3
