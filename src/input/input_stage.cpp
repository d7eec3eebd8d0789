/*
 * Each call shifts a channel's history back by one call, then writes the new PCM samples in
 * reverse so that the newest lands at element 0. input_stage_select picks one of four routines,
 * mono or stereo, with or without DC removal, and resets the filter state they share. It has to
 * run before a stream's first DC-blocking call, and the same state must then be passed to every
 * call so the DC estimates carry over.
 */
#include "input/input_stage.h"

#include <algorithm>
#include <array>

namespace velqa::input {
namespace {

// Little-endian signed 16-bit sample at any alignment.
inline float read_sample(const uint8_t* p) {
  const auto bits = static_cast<uint16_t>(p[0] | (p[1] << 8));
  // Going through int16_t restores the sign: bytes FF FF give 65535, then -1.
  return static_cast<float>(static_cast<int16_t>(bits));
}

// The newest 768 samples of the previous call become the older part.
inline void age_history(ChannelBuffer& buffer) {
  // Must run before new samples overwrite elements 0..767. Source 0..767 and destination
  // 1152..1919 do not overlap, so a forward copy is enough.
  std::copy_n(buffer.begin(), HISTORY_SAMPLES, buffer.begin() + CALL_SAMPLES);
}

// y = x - s (rounded to float), then s += c * (x - s) with the difference and
// the state kept in double.
inline float dc_block(double& s, double c, float x) {
  const double diff = static_cast<double>(x) - s;
  // With c about 0.001 (44100 Hz) and a constant input of 1000 from s = 0, the outputs are 1000,
  // then about 999, as s climbs towards 1000.
  s += c * diff;
  return static_cast<float>(diff);
}

}  // namespace

void input_copy_mono(InputStageState&, const uint8_t* input, ChannelBuffer& left, ChannelBuffer&) {
  age_history(left);
  for (int32_t n = 0; n < CALL_SAMPLES; ++n) {
    left[CALL_SAMPLES - 1 - n] = read_sample(input + 2 * n);
  }
}

void input_copy_stereo(InputStageState&, const uint8_t* input, ChannelBuffer& left,
                       ChannelBuffer& right) {
  age_history(left);
  age_history(right);
  for (int32_t n = 0; n < CALL_SAMPLES; ++n) {
    left[CALL_SAMPLES - 1 - n] = read_sample(input + 4 * n);
    right[CALL_SAMPLES - 1 - n] = read_sample(input + 4 * n + 2);
  }
}

void input_dc_block_mono(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                         ChannelBuffer&) {
  age_history(left);
  const double c = state.dc_coef;
  double s = state.dc_state_left;
  // The filter is recursive, so samples must be taken oldest first even though they are stored
  // backwards.
  for (int32_t n = 0; n < CALL_SAMPLES; ++n) {
    left[CALL_SAMPLES - 1 - n] = dc_block(s, c, read_sample(input + 2 * n));
  }
  state.dc_state_left = s;
}

void input_dc_block_stereo(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                           ChannelBuffer& right) {
  age_history(left);
  age_history(right);
  const double c = state.dc_coef;
  double s_left = state.dc_state_left;
  double s_right = state.dc_state_right;
  for (int32_t n = 0; n < CALL_SAMPLES; ++n) {
    left[CALL_SAMPLES - 1 - n] = dc_block(s_left, c, read_sample(input + 4 * n));
    right[CALL_SAMPLES - 1 - n] = dc_block(s_right, c, read_sample(input + 4 * n + 2));
  }
  state.dc_state_left = s_left;
  state.dc_state_right = s_right;
}

InputStageFn input_stage_select(InputStageState& state, int32_t coded_rate, int32_t filter_select,
                                int32_t stereo, int32_t& effective_filter) {
  static constexpr std::array<InputStageFn, 4> ROUTINES = {
      input_copy_mono, input_copy_stereo, input_dc_block_mono, input_dc_block_stereo};
  // 44.1 as a single-precision constant, quotient rounded to single precision.
  state.dc_coef = 44.1f / static_cast<float>(coded_rate);
  state.dc_state_left = 0.0;
  state.dc_state_right = 0.0;
  // Out-of-range values turn the filter on: -1 and 5 both become 1.
  const int32_t filter = (filter_select < 0 || filter_select > 1) ? 1 : filter_select;
  effective_filter = filter;
  // Filter 1 with stereo gives index 3, input_dc_block_stereo; the table order must match this
  // formula.
  return ROUTINES[2 * filter + (stereo != 0 ? 1 : 0)];
}

}  // namespace velqa::input
