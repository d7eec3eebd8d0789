// Configurations at the int32 extremes through the public entries: each is
// either refused by encoder_init or sets up a stream that decodes. One
// named test per fault found (by the engine fuzzer or the command line).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

constexpr int32_t INT_MAX32 = std::numeric_limits<int32_t>::max();

std::vector<uint8_t> encode_tone(Encoder& enc, int32_t need, int32_t channels, int calls) {
  const std::vector<int16_t> pcm = test::sine(1000, 10000, 44100, 1152 * calls, channels);
  std::vector<uint8_t> input;
  for (int16_t s : pcm) {
    input.push_back(static_cast<uint8_t>(s));
    input.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return test::encode_blocks(enc, need, input);
}

// A mode above 3 has no header value. Found by the engine fuzzer as mode
// 4456449 with a stereo 8000 Hz input upsampled to 44100 Hz for Layer III:
// the set-up took it, the header carried its low two bits and the effective
// mode reported 4456449. Every Layer refuses it; with the downmix the coded
// mode is 3 and the stream is set up.
TEST(ExtremeConfig, ModeAboveThreeIsRefusedByEveryLayer) {
  for (int32_t layer : {1, 2, 3}) {
    for (int32_t mode : {4, 7, 4456449, INT_MAX32}) {
      EncodeConfig c;
      c.mode = mode;
      c.layer = layer;
      c.sample_rate = 44100;
      Encoder enc;
      EXPECT_EQ(encoder_init(enc, c, 0, 0, 0), 0) << "layer " << layer << " mode " << mode;
      EXPECT_EQ(encoder_init(enc, c, 0, 44100, 0), 0) << "layer " << layer << " mode " << mode;
      c.sample_rate = 8000;
      EXPECT_EQ(encoder_init(enc, c, 0, 44100, 0), 0) << "layer " << layer << " mode " << mode;

      c.sample_rate = 44100;
      ASSERT_GT(encoder_init(enc, c, 0, 0, 1), 0) << "layer " << layer << " mode " << mode;
      EncodeConfig effective;
      encoder_query_config(enc, effective);
      EXPECT_EQ(effective.mode, 3);
    }
  }
}

// Found from the command line as -B2147483647: doubling the per-channel
// request for two channels overflowed, Layers I and II refused the stream
// and Layer III set up a negative bitrate and crashed in its first call. The
// request is capped at the highest total instead, like any other large one.
TEST(ExtremeConfig, LargestBitrateRequestIsCappedAtTheHighestTotal) {
  struct Case {
    int32_t layer, mode, total;
  };
  // MPEG-1 highest totals: Layer I 448, Layer II 384, Layer III 320.
  for (const Case& t : {Case{1, 1, 448}, Case{1, 3, 448}, Case{2, 0, 384}, Case{2, 3, 384},
                        Case{3, 1, 320}, Case{3, 3, 320}}) {
    for (int32_t bitrate : {INT_MAX32, INT_MAX32 / 2 + 1, 100000}) {
      EncodeConfig c;
      c.mode = t.mode;
      c.layer = t.layer;
      c.bitrate = bitrate;
      const int32_t channels = t.mode == 3 ? 1 : 2;
      Encoder enc;
      const int32_t need = encoder_init(enc, c, 0, 0, 0);
      ASSERT_EQ(need, 2304 * channels) << "layer " << t.layer << " bitrate " << bitrate;
      EncodeConfig effective;
      encoder_query_config(enc, effective);
      EXPECT_EQ(effective.bitrate, t.total / channels) << "layer " << t.layer;

      const std::vector<uint8_t> stream = encode_tone(enc, need, channels, 20);
      ASSERT_FALSE(stream.empty()) << "layer " << t.layer;
      const test::DecodedStream d = test::decode_mpeg(stream);
      EXPECT_TRUE(d.ok) << "layer " << t.layer << ": " << d.log;
      EXPECT_EQ(d.errors, 0);
      EXPECT_GT(d.frames, 0u);
      EXPECT_EQ(d.channels, channels);
    }
  }
}

}  // namespace
}  // namespace velqa
