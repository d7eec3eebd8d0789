/*
 * Tests the stage that turns one call of interleaved 16-bit PCM into float buffers per channel,
 * with or without a filter that removes DC. input_stage_select comes first: it clears the filter
 * state, sets the coefficient for the sample rate and returns the routine to use, which then runs
 * once per call on the same state and buffers. The buffers run newest first: index 0 is the last
 * sample of the call, 1151 its first, and 1152 to 1919 hold the newest 768 samples of the call
 * before.
 */
#include "input/input_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace velqa::input {
namespace {

// Interleaved little-endian 16-bit PCM, placed at `offset` bytes into the
// returned storage (to exercise unaligned reads).
std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples, size_t offset = 0) {
  // The `offset` leading bytes stay 0, and the caller must add the same offset to the data
  // pointer.
  std::vector<uint8_t> bytes(offset + 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Made unsigned first, so the shift gives the plain upper byte: -1 becomes 0xFFFF and is
    // stored as FF FF.
    const auto u = static_cast<uint16_t>(samples[i]);
    bytes[offset + 2 * i] = static_cast<uint8_t>(u & 0xff);
    bytes[offset + 2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return bytes;
}

// Distinct sample values per call, channel and position.
int16_t sample_value(int call, int ch, int n) {
  // The remainder lies in 0 to 65535, so the difference fits int16_t. Call 1, channel 0, position
  // 0 gives 7919 - 32768 = -24849.
  return static_cast<int16_t>((call * 7919 + ch * 3001 + n * 13) % 65536 - 32768);
}

std::vector<int16_t> interleaved_call(int call, int channels) {
  std::vector<int16_t> s;
  for (int n = 0; n < CALL_SAMPLES; ++n) {
    for (int ch = 0; ch < channels; ++ch) s.push_back(sample_value(call, ch, n));
  }
  return s;
}

struct SelectCase {
  int32_t filter_select;
  int32_t stereo;
  int32_t effective;
  InputStageFn routine;
};

// -1 and 5 both end up as filter choice 1; 0 selects plain copying.
TEST(InputStageSelect, LimitsFilterChoiceAndPicksRoutine) {
  const SelectCase cases[] = {
      {-1, 0, 1, input_dc_block_mono}, {-1, 1, 1, input_dc_block_stereo},
      {1, 0, 1, input_dc_block_mono},  {5, 1, 1, input_dc_block_stereo},
      {0, 0, 0, input_copy_mono},      {0, 1, 0, input_copy_stereo},
  };
  for (const SelectCase& c : cases) {
    InputStageState state;
    // Values other than 0, so that the clearing can be seen.
    state.dc_state_left = 5.0;
    state.dc_state_right = -3.0;
    int32_t effective = -99;
    const InputStageFn fn = input_stage_select(state, 44100, c.filter_select, c.stereo, effective);
    EXPECT_EQ(effective, c.effective) << "filter_select " << c.filter_select;
    EXPECT_EQ(fn, c.routine) << "filter_select " << c.filter_select << " stereo " << c.stereo;
    EXPECT_EQ(state.dc_state_left, 0.0);
    EXPECT_EQ(state.dc_state_right, 0.0);
  }
}

// The coefficient is 44.1 / rate, which keeps the filter's time constant near 22.7 ms: 1000
// samples at 44100 Hz, about 544 at 24000 Hz. Selecting again on the same state must replace the
// old value.
TEST(InputStageSelect, CoefficientScalesWithRate) {
  InputStageState state;
  int32_t effective = 0;
  input_stage_select(state, 44100, 1, 1, effective);
  EXPECT_EQ(state.dc_coef, 44.1f / 44100.0f);
  EXPECT_NEAR(state.dc_coef, 0.001f, 1e-9f);
  input_stage_select(state, 24000, 1, 1, effective);
  EXPECT_EQ(state.dc_coef, 44.1f / 24000.0f);
  EXPECT_NEAR(state.dc_coef, 0.0018375f, 1e-9f);
}

// Without the filter the buffers hold the samples as floats, newest first,
// and after a second call the first call's newest 768 samples are the history.
TEST(InputStage, CopyOrdersAndAgesHistory) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    InputStageState state;
    int32_t effective = 0;
    const InputStageFn fn = input_stage_select(state, 44100, 0, channels - 1, effective);
    ChannelBuffer buffers[2];
    buffers[0].fill(0.0f);
    buffers[1].fill(0.0f);
    const auto first = pcm_bytes(interleaved_call(1, channels));
    const auto second = pcm_bytes(interleaved_call(2, channels));
    fn(state, first.data(), buffers[0], buffers[1]);
    for (int ch = 0; ch < channels; ++ch) {
      EXPECT_EQ(buffers[ch][0], sample_value(1, ch, 1151));
      EXPECT_EQ(buffers[ch][1151], sample_value(1, ch, 0));
      EXPECT_EQ(buffers[ch][1152], 0.0f);  // silent history at the start
    }
    fn(state, second.data(), buffers[0], buffers[1]);
    for (int ch = 0; ch < channels; ++ch) {
      for (int n = 0; n < CALL_SAMPLES; ++n) {
        ASSERT_EQ(buffers[ch][1151 - n], static_cast<float>(sample_value(2, ch, n))) << n;
      }
      for (int m = 0; m < HISTORY_SAMPLES; ++m) {
        ASSERT_EQ(buffers[ch][1152 + m], static_cast<float>(sample_value(1, ch, 1151 - m))) << m;
      }
      EXPECT_EQ(buffers[ch][1152], sample_value(1, ch, 1151));
      // The oldest sample kept is number 384 of the first call; the 384 before it have dropped
      // out.
      EXPECT_EQ(buffers[ch][1919], sample_value(1, ch, 1151 - 767));
    }
  }
}

// 0x1234 is 4660, while swapped bytes would give 13330. The negative values check the sign.
TEST(InputStage, ReadsLittleEndianAtAnyAlignment) {
  std::vector<int16_t> s(CALL_SAMPLES * 2, 0);
  s[0] = -32768;
  s[1] = 32767;
  s[2] = -1;
  s[3] = 0x1234;
  for (size_t offset : {0u, 1u, 3u}) {
    const auto bytes = pcm_bytes(s, offset);
    ChannelBuffer left{}, right{};
    InputStageState state;
    input_copy_stereo(state, bytes.data() + offset, left, right);
    EXPECT_EQ(left[1151], -32768.0f);
    EXPECT_EQ(right[1151], 32767.0f);
    EXPECT_EQ(left[1150], -1.0f);
    EXPECT_EQ(right[1150], 4660.0f);
  }
}

// -7.5 cannot come from copying whole-number samples, so a stray write shows. The second call
// covers the moving of the history as well.
TEST(InputStage, MonoNeverWritesRightBuffer) {
  const auto bytes = pcm_bytes(interleaved_call(3, 1));
  for (InputStageFn fn : {input_copy_mono, input_dc_block_mono}) {
    InputStageState state;
    int32_t effective = 0;
    input_stage_select(state, 32000, 1, 0, effective);
    ChannelBuffer left{};
    ChannelBuffer right;
    right.fill(-7.5f);
    fn(state, bytes.data(), left, right);
    fn(state, bytes.data(), left, right);
    for (float v : right) ASSERT_EQ(v, -7.5f);
    EXPECT_EQ(state.dc_state_right, 0.0);
  }
}

// A constant 1000 decays as 1000 (1 - c)^n: 1000, 999, ... with a time
// constant of 1/c = 1000 samples at 44100 Hz, continuing across calls.
TEST(InputStage, DcFilterDecaysConstantInput) {
  // The expected curve follows from output = input - state, then state += c * output. With c =
  // 0.001 the first output is 1000 and the state becomes 1, so the next output is 999.
  InputStageState state;
  int32_t effective = 0;
  const InputStageFn fn = input_stage_select(state, 44100, 1, 1, effective);
  std::vector<int16_t> s;
  for (int n = 0; n < CALL_SAMPLES; ++n) {
    s.push_back(1000);  // left
    s.push_back(0);     // right stays silent: the channels are independent
  }
  const auto bytes = pcm_bytes(s);
  ChannelBuffer left{}, right{};
  // Read back from the state because even a tiny rounding difference from 0.001 builds up over
  // 2304 samples.
  const double c = state.dc_coef;
  std::vector<float> output;
  // A state cleared between the calls would send sample 1152 back to 1000 instead of about 316.
  for (int call = 0; call < 2; ++call) {
    fn(state, bytes.data(), left, right);
    // Read from 1151 downwards to put the samples back into time order.
    for (int n = 0; n < CALL_SAMPLES; ++n) output.push_back(left[1151 - n]);
    for (float v : right) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(output[0], 1000.0f);
  EXPECT_NEAR(output[1], 999.0f, 1e-3f);
  // The state is carried in double: the closed form holds to the output's float rounding
  // (half an ulp is 6e-8 relative).
  for (size_t n = 0; n < output.size(); ++n) {
    const double expected = 1000.0 * std::pow(1.0 - c, static_cast<double>(n));
    ASSERT_NEAR(output[n], expected, 1e-7 * expected) << n;
  }
  // 0.999^1000 is 0.3677 and 1/e is 0.3679, which puts the two about 0.18 apart at this scale;
  // hence the tolerance.
  EXPECT_NEAR(output[1000], 1000.0 / std::exp(1.0), 0.2);
  // The state is already one step ahead: 1000 minus it is the output that would come next.
  EXPECT_NEAR(state.dc_state_left, 1000.0 - output.back() * (1.0 - c), 1e-3);
}

}  // namespace
}  // namespace velqa::input
