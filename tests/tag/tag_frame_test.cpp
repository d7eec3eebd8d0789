// The tag frame in the stream: the audio frames behind it are the untagged
// stream's; its length, bitrate and protection fit the stream; the
// placeholder holds what is known when it is written; which streams get one;
// and the gapless data with sample-rate conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/info_tag_reader.h"
#include "support/mpeg_decode.h"
#include "tag/tag_test_util.h"

namespace velqa {
namespace {

EncodeConfig config_for(int rate, int mode, int bitrate, int quality, int info_tag, int crc = 0) {
  EncodeConfig c;
  c.sample_rate = rate;
  c.mode = mode;
  c.bitrate = bitrate;
  c.quality = quality;
  c.info_tag = info_tag;
  c.crc = crc;
  return c;
}

std::vector<uint8_t> input_bytes(size_t frames, int channels, int rate) {
  return test::pcm_bytes(test::tone_and_noise(frames, channels, rate));
}

TEST(TagFrame, TheAudioFramesBehindItAreTheUntaggedStream) {
  struct Case {
    int rate, mode, quality, crc;
  };
  for (const Case t : {Case{44100, 1, 0, 0}, Case{44100, 1, 1, 0}, Case{22050, 3, 0, 1},
                       Case{16000, 1, 1, 0}, Case{48000, 0, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << t.rate << " Hz mode " << t.mode << " quality " << t.quality
                                    << " crc " << t.crc);
    const std::vector<uint8_t> pcm = input_bytes(30000, t.mode == 3 ? 1 : 2, t.rate);
    const test::TaggedEncode tagged =
        test::encode_tagged(config_for(t.rate, t.mode, -1, t.quality, 1, t.crc), pcm);
    const test::TaggedEncode plain =
        test::encode_tagged(config_for(t.rate, t.mode, -1, t.quality, 0, t.crc), pcm);
    ASSERT_TRUE(plain.tag_frame.empty());
    ASSERT_FALSE(tagged.tag_frame.empty());
    ASSERT_EQ(tagged.stream.size(), tagged.tag_frame.size() + plain.stream.size());
    EXPECT_TRUE(std::equal(plain.stream.begin(), plain.stream.end(),
                           tagged.stream.begin() + static_cast<long>(tagged.tag_frame.size())));
  }
}

// Where the tag frame needs a larger bitrate than the stream's, it takes
// the next that holds it; it keeps the stream's version, rate, mode and
// protection, and every stream still decodes to its input's length. The
// first call's placeholder and frames fit the room (320 kbit/s at 32 kHz:
// two frames of 1440 bytes).
TEST(TagFrame, FitsTheStreamAndItsFirstCall) {
  struct Case {
    int rate, mode, bitrate, quality, crc;
    int tag_kbps;  // the tag frame's bitrate
  };
  const Case cases[] = {
      {32000, 0, 160, 0, 0, 320}, {32000, 0, 160, 1, 1, 320}, {16000, 0, 80, 0, 0, 160},
      {16000, 3, 8, 0, 0, 40},    {16000, 3, 8, 1, 1, 40},    {48000, 3, 32, 0, 0, 64},
      {22050, 1, 24, 1, 1, 56},   {44100, 1, 64, 0, 1, 128},  {24000, 3, 16, 0, 0, 64},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.rate << " Hz mode " << t.mode << " bitrate " << t.bitrate
                                    << " quality " << t.quality << " crc " << t.crc);
    const size_t length = static_cast<size_t>(t.rate) + 99;
    const int channels = t.mode == 3 ? 1 : 2;
    const test::TaggedEncode e =
        test::encode_tagged(config_for(t.rate, t.mode, t.bitrate, t.quality, 1, t.crc),
                            input_bytes(length, channels, t.rate));
    for (const std::string& line : test::check_info_tag(e.stream)) ADD_FAILURE() << line;
    test::FrameHeader tag, audio;
    ASSERT_TRUE(test::parse_frame_header(e.stream.data(), tag));
    ASSERT_TRUE(test::parse_frame_header(e.stream.data() + e.tag_frame.size(), audio));
    EXPECT_EQ(test::header_kbps(tag), t.tag_kbps);
    EXPECT_EQ(tag.id, audio.id);
    EXPECT_EQ(tag.sampling_frequency, audio.sampling_frequency);
    EXPECT_EQ(tag.mode, audio.mode);
    EXPECT_EQ(tag.protection_bit, t.crc ? 0 : 1);
    EXPECT_EQ(audio.protection_bit, t.crc ? 0 : 1);
    EXPECT_EQ(tag.padding, 0);
    const test::DecodedStream d = test::decode_mpeg(e.stream);
    ASSERT_TRUE(d.ok) << d.log;
    EXPECT_EQ(d.samples_per_channel(), length);
  }
}

// A free-format stream's tag frame has the stream's unpadded frame length
// (decoders find free-format frames by that length), and libmpg123 trims it.
TEST(TagFrame, FreeFormatTakesTheStreamsFrameLength) {
  // 100 kbit/s per channel: 200 kbit/s is no standard bitrate.
  const size_t length = 30011;
  const test::TaggedEncode e =
      test::encode_tagged(config_for(44100, 1, 100, 1, 1), input_bytes(length, 2, 44100));
  test::FrameHeader tag;
  ASSERT_TRUE(test::parse_frame_header(e.stream.data(), tag));
  EXPECT_EQ(tag.bitrate_index, 0);
  EXPECT_EQ(e.tag_frame.size(), static_cast<size_t>(144000 * 200 / 44100));
  const test::DecodedStream d = test::decode_mpeg(e.stream);
  ASSERT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.samples_per_channel(), length);
}

// The placeholder before the flush: without an expected length it says no
// counts (0) but the delay; with one it is the finished frame but for the
// music CRC and the tag's own CRC, which only the written frames give.
TEST(TagFrame, ThePlaceholderHoldsWhatIsKnown) {
  struct Case {
    int rate, mode, quality;
    int32_t algor_select;
    int coded_rate;
  };
  for (const Case t : {Case{44100, 1, 1, 0, 44100}, Case{22050, 3, 0, 0, 22050},
                       Case{48000, 1, 1, 2, 24000}, Case{32000, 3, 0, 44100, 44100}}) {
    SCOPED_TRACE(testing::Message()
                 << t.rate << " Hz to " << t.coded_rate << " quality " << t.quality);
    const size_t length = 3 * static_cast<size_t>(t.rate) + 17;
    const std::vector<uint8_t> pcm = input_bytes(length, t.mode == 3 ? 1 : 2, t.rate);
    EncodeConfig c = config_for(t.rate, t.mode, -1, t.quality, 1);
    const test::TaggedEncode unknown = test::encode_tagged(c, pcm, 0, t.algor_select);
    const size_t tag_bytes = unknown.tag_frame.size();
    ASSERT_GT(tag_bytes, 0u);
    const std::vector<uint8_t> head(unknown.as_written.begin(),
                                    unknown.as_written.begin() + static_cast<long>(tag_bytes));
    const test::InfoTag placeholder = test::read_info_tag(head);
    ASSERT_TRUE(placeholder.found);
    EXPECT_TRUE(placeholder.tag_crc_ok);
    EXPECT_EQ(placeholder.frames, 0u);
    EXPECT_EQ(placeholder.bytes, 0u);
    EXPECT_EQ(placeholder.padding, 0);
    EXPECT_EQ(placeholder.delay, test::read_info_tag(unknown.stream).delay);
    EXPECT_EQ(unknown.info_at_start.tagged, 1);
    EXPECT_EQ(unknown.info_at_start.complete, 0);
    EXPECT_EQ(unknown.info_at_start.frames, -1);

    c.expected_input_frames = static_cast<int64_t>(length);
    const test::TaggedEncode known = test::encode_tagged(c, pcm, 0, t.algor_select);
    ASSERT_EQ(known.tag_frame.size(), tag_bytes);
    EXPECT_EQ(known.info_at_start.frames, known.info.frames);
    EXPECT_EQ(known.info_at_start.music_samples, known.info.music_samples);
    EXPECT_EQ(known.info_at_start.trailing, known.info.trailing);
    const test::InfoTag finished = test::read_info_tag(known.stream);
    const size_t music_crc_at = placeholder.name_offset + 120 + 32;
    for (size_t i = 0; i < tag_bytes; ++i) {
      if (i >= music_crc_at && i < music_crc_at + 4) continue;
      ASSERT_EQ(known.as_written[i], known.stream[i]) << "byte " << i;
    }
    EXPECT_TRUE(test::read_info_tag(known.as_written).tag_crc_ok);
    EXPECT_EQ(test::read_info_tag(known.as_written).music_crc, 0);
    EXPECT_TRUE(finished.tag_crc_ok);
    // The audio frames are the same either way.
    EXPECT_EQ(known.stream, unknown.stream);

    // libmpg123 decodes the input's length at the coded rate.
    const test::DecodedStream d = test::decode_mpeg(known.stream);
    ASSERT_TRUE(d.ok) << d.log;
    EXPECT_EQ(d.rate, t.coded_rate);
    EXPECT_EQ(static_cast<int64_t>(d.samples_per_channel()),
              std::llround(static_cast<double>(length) * t.coded_rate / t.rate));
  }
}

// Converted input: the tag's delay takes the converter's lead off, so that a
// tone starting after silence starts at its converted place in the output.
TEST(TagFrame, ConvertedInputStartsInPlace) {
  struct Case {
    int rate;
    int32_t algor_select;
    int coded_rate;
  };
  for (const Case t : {Case{48000, 2, 24000}, Case{11025, 0, 22050}, Case{32000, 44100, 44100},
                       Case{8000, 1, 32000}}) {
    SCOPED_TRACE(testing::Message() << t.rate << " Hz to " << t.coded_rate);
    const size_t length = 2 * static_cast<size_t>(t.rate);
    const size_t onset = static_cast<size_t>(t.rate) / 2;
    std::vector<int16_t> pcm(length, 0);
    for (size_t i = onset; i < length; ++i)
      pcm[i] = static_cast<int16_t>(std::lround(20000.0 * std::sin(2 * M_PI * 700.0 * i / t.rate)));
    const test::TaggedEncode e = test::encode_tagged(config_for(t.rate, 3, -1, 1, 1),
                                                     test::pcm_bytes(pcm), 0, t.algor_select);
    const test::DecodedStream d = test::decode_mpeg(e.stream);
    ASSERT_TRUE(d.ok) << d.log;
    ASSERT_EQ(d.rate, t.coded_rate);
    EXPECT_EQ(static_cast<int64_t>(d.samples_per_channel()),
              std::llround(static_cast<double>(length) * t.coded_rate / t.rate));
    // The first sample past half the tone's amplitude, against where the
    // converted tone's first such sample lies.
    size_t first = 0;
    while (first < d.pcm.size() && std::abs(d.pcm[first]) < 10000) ++first;
    const double ratio = static_cast<double>(t.coded_rate) / t.rate;
    double expected = std::ceil(onset * ratio);
    while (std::abs(20000.0 * std::sin(2 * M_PI * 700.0 *
                                       (expected / t.coded_rate - onset / double(t.rate)))) <
           10000.0)
      expected += 1.0;
    EXPECT_NEAR(static_cast<double>(first), expected, 2.0);
  }
}

TEST(TagFrame, WhichStreamsHaveOne) {
  struct Case {
    int layer, quality, info_tag;
    bool tagged;
  };
  const Case cases[] = {
      {3, 0, -1, false}, {3, 1, -1, true}, {3, 1, 0, false},  {3, 0, 1, true},
      {2, 1, 1, false},  {1, 0, 1, false}, {2, 1, -1, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message()
                 << "layer " << t.layer << " quality " << t.quality << " info_tag " << t.info_tag);
    EncodeConfig c = config_for(44100, 1, -1, t.quality, t.info_tag);
    c.layer = t.layer;
    const test::TaggedEncode e = test::encode_tagged(c, input_bytes(5000, 2, 44100));
    EXPECT_EQ(!e.tag_frame.empty(), t.tagged);
    EXPECT_EQ(e.info.tagged, t.tagged ? 1 : 0);
    EXPECT_EQ(test::read_info_tag(e.stream).found, t.tagged);
  }
  // A stream without an input byte has no frames, and no tag frame either.
  const test::TaggedEncode empty = test::encode_tagged(config_for(44100, 1, -1, 1, 1), {});
  EXPECT_TRUE(empty.stream.empty());
  EXPECT_TRUE(empty.tag_frame.empty());
  EXPECT_EQ(empty.info.tagged, 0);
}

// Input shorter than one call goes straight to the flush, whose first call
// writes the placeholder alone.
TEST(TagFrame, AStreamThatBeginsWithTheFlush) {
  for (const int quality : {0, 1}) {
    EncodeConfig c = config_for(44100, 1, -1, quality, 1);
    Encoder enc;
    ASSERT_GT(encoder_init(enc, c, 0, 0, 0), 0);
    const std::vector<uint8_t> pcm = input_bytes(700, 2, 44100);
    std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
    const uint32_t first = encoder_flush(enc, pcm, out);
    ASSERT_GT(first, 0u);
    const test::InfoTag tag =
        test::read_info_tag(std::vector<uint8_t>(out.begin(), out.begin() + first));
    ASSERT_TRUE(tag.found);
    EXPECT_EQ(tag.frame_bytes, first);
    std::vector<uint8_t> stream(out.begin(), out.begin() + first);
    for (uint32_t n; (n = encoder_flush(enc, {}, out)) > 0;)
      stream.insert(stream.end(), out.begin(), out.begin() + n);
    ASSERT_EQ(encoder_tag_frame(enc, out), first);
    std::copy(out.begin(), out.begin() + first, stream.begin());
    for (const std::string& line : test::check_info_tag(stream)) ADD_FAILURE() << line;
    const test::DecodedStream d = test::decode_mpeg(stream);
    ASSERT_TRUE(d.ok) << d.log;
    EXPECT_EQ(d.samples_per_channel(), 700u);
  }
}

TEST(TagFrame, RefusedCalls) {
  Encoder none;
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  EXPECT_EQ(encoder_tag_frame(none, out), 0u);
  EXPECT_EQ(encoder_status(none), EncoderStatus::kNoStream);
  Encoder enc;
  ASSERT_GT(encoder_init(enc, config_for(44100, 1, -1, 1, 1), 0, 0, 0), 0);
  EXPECT_EQ(encoder_tag_frame(enc, std::span<uint8_t>(out).first(FRAME_OUTPUT_ROOM - 1)), 0u);
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kOutputTooSmall);
  // Before any call the stream has written no placeholder: nothing to rewrite.
  EXPECT_EQ(encoder_tag_frame(enc, out), 0u);
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kOk);
}

}  // namespace
}  // namespace velqa
