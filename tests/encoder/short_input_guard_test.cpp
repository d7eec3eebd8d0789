// encoder_frame refuses a call that breaks its promise (fewer than `need`
// input bytes, or less than FRAME_OUTPUT_ROOM of output): it consumes and
// writes nothing, touches no byte outside the spans it was given (the spans
// here are exactly as long as stated, so a sanitizer build sees any stray
// access) and leaves the stream as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

std::vector<uint8_t> tone_bytes(int32_t channels, int calls) {
  return test::pcm_bytes(test::sine(880, 8000, 44100, 1152 * calls, channels));
}

TEST(EncoderFrameGuard, ShortInputOrOutputIsRefusedAndChangesNothing) {
  for (int32_t layer : {1, 2, 3}) {
    for (int32_t mode : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << "layer " << layer << " mode " << mode);
      const int32_t channels = mode == 3 ? 1 : 2;
      const std::vector<uint8_t> input = tone_bytes(channels, 12);
      EncodeConfig c;
      c.layer = layer;
      c.mode = mode;
      c.sample_rate = 44100;

      Encoder plain;
      const int32_t need = encoder_init(plain, c, 0, 0, 0);
      ASSERT_GT(need, 0);
      const std::vector<uint8_t> expected = test::encode_blocks(plain, need, input);
      ASSERT_FALSE(expected.empty());

      // The same stream with refused calls before every block.
      Encoder guarded;
      ASSERT_EQ(encoder_init(guarded, c, 0, 0, 0), need);
      std::vector<uint8_t> stream;
      std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
      for (size_t pos = 0; input.size() - pos >= static_cast<size_t>(need);) {
        const std::vector<uint8_t> short_input(
            input.begin() + static_cast<std::ptrdiff_t>(pos),
            input.begin() + static_cast<std::ptrdiff_t>(pos) + need - 1);
        EXPECT_EQ(encoder_frame(guarded, short_input, out), make_count_pair(0, 0));
        EXPECT_EQ(encoder_frame(guarded, {}, out), make_count_pair(0, 0));
        std::vector<uint8_t> small_output(FRAME_OUTPUT_ROOM - 1);
        const std::span<const uint8_t> block(input.data() + pos, static_cast<size_t>(need));
        EXPECT_EQ(encoder_frame(guarded, block, small_output), make_count_pair(0, 0));

        const CountPair r = encoder_frame(guarded, block, out);
        ASSERT_EQ(consumed_bytes(r), static_cast<uint32_t>(need));
        stream.insert(stream.end(), out.begin(), out.begin() + produced_bytes(r));
        pos += static_cast<size_t>(need);
      }
      EXPECT_EQ(stream, expected);
    }
  }
}

}  // namespace
}  // namespace velqa
