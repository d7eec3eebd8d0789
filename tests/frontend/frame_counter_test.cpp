#include "frontend/frame_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"

namespace velqa::frontend {
namespace {

// A whole stream of the engine, flushed to its end.
std::vector<uint8_t> stream_of(const EncodeConfig& config, int32_t algor_select) {
  Encoder encoder;
  const int32_t need = encoder_init(encoder, config, 0, algor_select, 0);
  EXPECT_GT(need, 0);
  if (need <= 0) return {};
  const std::vector<uint8_t> pcm = test::pcm_bytes(
      test::sine(440, 8000, config.sample_rate, 30 * 1152 + 300, config.mode == 3 ? 1 : 2));
  return test::encode_to_end(encoder, need, pcm);
}

// The count of frames and their audio time match what a decoder finds, for
// every Layer, both MPEG versions and free format, whatever the pieces the
// stream comes in.
TEST(FrameCounter, CountsTheFramesADecoderFinds) {
  struct Case {
    const char* name;
    int32_t layer, mode, bitrate, rate, algor_select, total;
  };
  const Case cases[] = {
      {"Layer I, 44.1 kHz", 1, 1, 96, 44100, 0, 192},
      {"Layer II, 48 kHz", 2, 0, 96, 48000, 0, 192},
      {"Layer III, 44.1 kHz", 3, 1, 64, 44100, 0, 128},
      {"Layer III, 22.05 kHz", 3, 1, 32, 44100, 2, 64},
      {"Layer I, 24 kHz mono", 1, 3, 64, 24000, 0, 64},
      {"Layer II, 16 kHz", 2, 1, 32, 16000, 0, 64},
      {"Layer III free format, 44.1 kHz", 3, 1, 100, 44100, 0, 200},
  };
  for (const Case& c : cases) {
    EncodeConfig config;
    config.layer = c.layer;
    config.mode = c.mode;
    config.bitrate = c.bitrate;
    config.sample_rate = c.rate;
    const std::vector<uint8_t> stream = stream_of(config, c.algor_select);
    ASSERT_FALSE(stream.empty()) << c.name;
    const test::DecodedStream decoded = test::decode_mpeg(stream);
    ASSERT_TRUE(decoded.ok) << c.name << decoded.log;
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{1000}, stream.size()}) {
      FrameCounter counter;
      counter.set_free_format_bitrate(c.total);
      for (size_t at = 0; at < stream.size(); at += piece)
        counter.feed({stream.data() + at, std::min(piece, stream.size() - at)});
      EXPECT_TRUE(counter.in_step()) << c.name << ", pieces of " << piece;
      EXPECT_EQ(counter.frames(), static_cast<int64_t>(decoded.frames))
          << c.name << ", pieces of " << piece;
      EXPECT_DOUBLE_EQ(counter.seconds(),
                       static_cast<double>(decoded.samples_per_channel()) / decoded.rate)
          << c.name;
    }
  }
}

// Bytes that are no frame stop the count instead of inventing frames.
TEST(FrameCounter, StopsAtBytesThatAreNoFrame) {
  FrameCounter counter;
  const std::vector<uint8_t> junk(100, 0x55);
  counter.feed(junk);
  EXPECT_FALSE(counter.in_step());
  EXPECT_EQ(counter.frames(), 0);
}

}  // namespace
}  // namespace velqa::frontend
