/*
 * Turns one call's interleaved samples into newest-first histories per channel, in 16-bit units,
 * either copied directly or with a slowly tracked DC estimate subtracted. input_stage_select
 * prepares the filter state and returns a function pointer, which the caller then runs once per
 * call with that same state. Each routine is a template over a sample reader, so both formats
 * share one loop, and the DC estimates are what the state carries between calls.
 */
#include "input/input_stage.h"

#include <algorithm>
#include <array>

#include "input/pcm_samples.h"

namespace velqa::input {
namespace {

// Little-endian signed 16-bit samples at any alignment.
struct Int16Samples {
  static constexpr int32_t BYTES = 2;
  static float at(const uint8_t* p) { return static_cast<float>(read_s16(p)); }
};

// Native 32-bit float samples at any alignment, full scale +-1.0, clipped
// to it and scaled to 16-bit units (exact: a power of two).
struct Float32Samples {
  static constexpr int32_t BYTES = 4;
  static float at(const uint8_t* p) { return read_float_clipped(p) * 32768.0f; }
};

// The newest 768 samples of the previous call become the older part.
inline void age_history(ChannelBuffer& buffer) {
  // Elements 0..767 go to 1152..1919, and 768..1151 are dropped. This has to run before the new
  // samples overwrite the front; the two ranges don't overlap, as copy_n needs here.
  std::copy_n(buffer.begin(), HISTORY_SAMPLES, buffer.begin() + CALL_SAMPLES);
}

// y = x - s (rounded to float), then s += c * (x - s) with the difference and
// the state kept in double.
inline float dc_block(double& s, double c, float x) {
  const double diff = static_cast<double>(x) - s;
  // The difference was taken before this update, so with c = 0.001 and s = 0, a constant input of
  // 1000 gives 1000, then 999, as s moves to 1.
  s += c * diff;
  return static_cast<float>(diff);
}

// The routines, for either sample format S.
template <class S>
void copy_mono(InputStageState&, const uint8_t* input, ChannelBuffer& left, ChannelBuffer&) {
  age_history(left);
  for (int32_t n = 0; n < CALL_SAMPLES; ++n) {
    // Input runs oldest first, so sample 0 lands in element 1151 and sample 1151 in element 0.
    left[CALL_SAMPLES - 1 - n] = S::at(input + S::BYTES * n);
  }
}

template <class S>
void copy_stereo(InputStageState&, const uint8_t* input, ChannelBuffer& left,
                 ChannelBuffer& right) {
  age_history(left);
  age_history(right);
  for (int32_t n = 0; n < CALL_SAMPLES; ++n) {
    left[CALL_SAMPLES - 1 - n] = S::at(input + 2 * S::BYTES * n);
    // Right follows left within a frame: for 16-bit input, frame n has left at byte 4n and right
    // at 4n + 2.
    right[CALL_SAMPLES - 1 - n] = S::at(input + 2 * S::BYTES * n + S::BYTES);
  }
}

template <class S>
void dc_block_mono(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                   ChannelBuffer&) {
  age_history(left);
  const double c = state.dc_coef;
  double s = state.dc_state_left;
  for (int32_t n = 0; n < CALL_SAMPLES; ++n) {
    left[CALL_SAMPLES - 1 - n] = dc_block(s, c, S::at(input + S::BYTES * n));
  }
  // Saved so that the next call continues the same estimate; restarting it would put a step in the
  // signal at each call boundary.
  state.dc_state_left = s;
}

template <class S>
void dc_block_stereo(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                     ChannelBuffer& right) {
  age_history(left);
  age_history(right);
  const double c = state.dc_coef;
  // Separate estimates keep an offset in one channel from affecting the other.
  double s_left = state.dc_state_left;
  double s_right = state.dc_state_right;
  for (int32_t n = 0; n < CALL_SAMPLES; ++n) {
    left[CALL_SAMPLES - 1 - n] = dc_block(s_left, c, S::at(input + 2 * S::BYTES * n));
    right[CALL_SAMPLES - 1 - n] = dc_block(s_right, c, S::at(input + 2 * S::BYTES * n + S::BYTES));
  }
  state.dc_state_left = s_left;
  state.dc_state_right = s_right;
}

}  // namespace

void input_copy_mono(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                     ChannelBuffer& right) {
  copy_mono<Int16Samples>(state, input, left, right);
}
void input_copy_stereo(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                       ChannelBuffer& right) {
  copy_stereo<Int16Samples>(state, input, left, right);
}
void input_dc_block_mono(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                         ChannelBuffer& right) {
  dc_block_mono<Int16Samples>(state, input, left, right);
}
void input_dc_block_stereo(InputStageState& state, const uint8_t* input, ChannelBuffer& left,
                           ChannelBuffer& right) {
  dc_block_stereo<Int16Samples>(state, input, left, right);
}

InputStageFn input_stage_select(InputStageState& state, int32_t coded_rate, int32_t filter_select,
                                int32_t stereo, int32_t& effective_filter, SampleFormat format) {
  static constexpr std::array<InputStageFn, 4> ROUTINES = {
      input_copy_mono, input_copy_stereo, input_dc_block_mono, input_dc_block_stereo};
  static constexpr std::array<InputStageFn, 4> FLOAT_ROUTINES = {
      copy_mono<Float32Samples>, copy_stereo<Float32Samples>, dc_block_mono<Float32Samples>,
      dc_block_stereo<Float32Samples>};
  // 44.1 as a single-precision constant, quotient rounded to single precision.
  state.dc_coef = 44.1f / static_cast<float>(coded_rate);
  state.dc_state_left = 0.0;
  state.dc_state_right = 0.0;
  const int32_t filter = (filter_select < 0 || filter_select > 1) ? 1 : filter_select;
  effective_filter = filter;
  // Filter 1 with stereo gives index 3, so both tables must keep the same order.
  const size_t index = static_cast<size_t>(2 * filter + (stereo != 0 ? 1 : 0));
  return format == SampleFormat::kFloat32 ? FLOAT_ROUTINES[index] : ROUTINES[index];
}

}  // namespace velqa::input
