// Input stage: splits one call's 1152 samples per channel (signed 16-bit
// little-endian PCM, or 32-bit float, interleaved left/right for two
// channels) into the per-channel analysis histories, optionally through a
// DC-blocking high-pass.
#pragma once

#include <array>
#include <cstdint>

namespace velqa::input {

// Samples per channel that one call consumes.
inline constexpr int32_t CALL_SAMPLES = 1152;
// Samples of the previous call kept as the older part of the history.
inline constexpr int32_t HISTORY_SAMPLES = 768;

// One channel's analysis history in 16-bit PCM units (full scale +-32768),
// newest first: elements 0..1151 are the current call (element 0 the newest
// sample), 1152..1919 the 768 samples before it. Cleared by the Layer set-ups.
using ChannelBuffer = std::array<float, CALL_SAMPLES + HISTORY_SAMPLES>;

// How one call's samples are stored. 32-bit float samples are in native byte
// order with full scale +-1.0; values beyond it are clipped to it and NaN
// reads as 0. Both reach the histories in 16-bit units.
enum class SampleFormat : uint8_t { kInt16, kFloat32 };
constexpr int32_t sample_bytes(SampleFormat format) {
  return format == SampleFormat::kFloat32 ? 4 : 2;
}

// DC-blocking filter state of one stream. Set by input_stage_select.
struct InputStageState {
  float dc_coef = 0.0f;        // c = 44.1f / coded rate, single precision
  double dc_state_left = 0.0;  // DC estimates s, carried in double from call to call
  double dc_state_right = 0.0;
};

// One input-stage routine: reads exactly 1152 samples per channel at `input`
// (2304 bytes mono, 4608 stereo for 16-bit samples, twice that for float;
// any alignment), ages both written histories and stores the new samples
// newest first. Mono routines never touch `right`.
using InputStageFn = void (*)(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                              ChannelBuffer& right);

// Chooses the routine for a stream: computes dc_coef, clears both DC states,
// limits filter_select (negative or above 1 becomes 1), writes the limited
// value to `effective_filter` and returns routine 2 * filter + stereo (of
// the float routines for float samples). `stereo` is 1 for two coded
// channels, 0 for mono (other values count as 1).
InputStageFn input_stage_select(InputStageState& state, int32_t coded_rate, int32_t filter_select,
                                int32_t stereo, int32_t& effective_filter,
                                SampleFormat format = SampleFormat::kInt16);

// The four routines for 16-bit samples, in selection order (the float
// routines are the same code reading float samples).
void input_copy_mono(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                     ChannelBuffer& right);
void input_copy_stereo(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                       ChannelBuffer& right);
void input_dc_block_mono(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                         ChannelBuffer& right);
void input_dc_block_stereo(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                           ChannelBuffer& right);

}  // namespace velqa::input
