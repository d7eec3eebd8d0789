// The tag writer on its own, fed frames of every size as they come (as a
// variable bitrate gives them): counts, music CRC and table of contents
// match the frames, also past the index's capacity, where it keeps every
// other offset; the delay and padding fields saturate at 12 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/stream_params.h"
#include "support/info_tag_reader.h"
#include "support/mpeg_decode.h"
#include "tag/info_tag.h"

namespace velqa::tag {
namespace {

// A Layer III MPEG-1 44.1 kHz joint-stereo frame of bitrate index `index`
// (1..14) and `padding`, its header and then bytes of a pattern.
std::vector<uint8_t> frame_of(int index, int padding, uint32_t seed) {
  const int kbps = common::LAYER3_BITRATES_MPEG1[static_cast<size_t>(index - 1)];
  std::vector<uint8_t> f(static_cast<size_t>(144000 * kbps / 44100 + padding));
  f[0] = 0xFF;
  f[1] = 0xFB;
  f[2] = static_cast<uint8_t>((index << 4) | (padding << 1));
  f[3] = 0x44;
  for (size_t i = 4; i < f.size(); ++i) f[i] = static_cast<uint8_t>((seed += 2654435761u) >> 24);
  return f;
}

struct Written {
  std::vector<uint8_t> stream;
  int32_t tag_bytes = 0;
};

// The tag frame's layout for the default stream at 64 kbit/s per channel
// (false when the set-up refuses it).
bool layout_at_64k(TagLayout& layout) {
  common::StreamParams params;
  EncodeConfig c;
  c.bitrate = 64;
  common::stream_setup(c, params);
  common::HeaderTemplate header;
  common::write_header(params, header);
  return tag_layout_setup(layout, params, header, 32, 0);
}

// `frames` frames of pseudo-random bitrates behind a "Xing" tag frame.
Written variable_stream(int64_t frames) {
  TagLayout layout;
  EXPECT_TRUE(layout_at_64k(layout));
  layout.variable = 1;
  layout.encoder = {'v', 'e', 'l', 'q', 'a', 't', 'e', 's', 't'};
  FrameIndex index;
  std::vector<uint8_t> audio;
  uint32_t seed = 99;
  for (int64_t f = 0; f < frames; ++f) {
    seed = seed * 1664525u + 1013904223u;
    const std::vector<uint8_t> frame =
        frame_of(1 + static_cast<int>(seed >> 28) % 14, static_cast<int>(seed >> 27) & 1, seed);
    EXPECT_EQ(layer3_frame_length(frame.data(), 0), static_cast<int32_t>(frame.size()));
    index_add_frame(index, frame);
    audio.insert(audio.end(), frame.begin(), frame.end());
  }
  GaplessCounts counts;
  counts.frames = frames;
  counts.music_samples = frames * 1152 - 1500;
  counts.leading = 1057;
  counts.trailing = 1500 - 1057;
  Written w;
  w.stream.resize(static_cast<size_t>(layout.frame_bytes));
  w.tag_bytes = write_tag_frame(layout, &index, counts, w.stream.data());
  w.stream.insert(w.stream.end(), audio.begin(), audio.end());
  return w;
}

TEST(InfoTagWriter, FramesOfEverySizeAsTheyCome) {
  for (const int64_t frames : {int64_t{1}, int64_t{7}, int64_t{100}, int64_t{4096}}) {
    SCOPED_TRACE(frames);
    const Written w = variable_stream(frames);
    for (const std::string& line : test::check_info_tag(w.stream, true)) ADD_FAILURE() << line;
    const test::InfoTag t = test::read_info_tag(w.stream);
    EXPECT_EQ(t.name, "Xing");
    EXPECT_EQ(t.encoder, "velqatest");
    EXPECT_EQ(t.method, 4);
    EXPECT_EQ(t.delay, 528);
    EXPECT_EQ(t.padding, 1500 - 1057 + 529);
  }
}

TEST(InfoTagWriter, PastTheIndexCapacityTheTableStaysNearTheFrames) {
  // Four times the capacity: the offsets kept are every fourth frame's.
  const Written w = variable_stream(4 * INDEX_CAPACITY + 3);
  for (const std::string& line : test::check_info_tag(w.stream, false)) ADD_FAILURE() << line;
}

TEST(InfoTagWriter, GaplessFieldsSaturate) {
  TagLayout layout;
  ASSERT_TRUE(layout_at_64k(layout));
  std::vector<uint8_t> frame(static_cast<size_t>(layout.frame_bytes));
  GaplessCounts counts;
  counts.frames = 10;
  counts.music_samples = 1;
  counts.leading = 9000;
  counts.trailing = 9000;
  write_tag_frame(layout, nullptr, counts, frame.data());
  const test::InfoTag t = test::read_info_tag(frame);
  ASSERT_TRUE(t.found);
  EXPECT_EQ(t.delay, GAPLESS_FIELD_MAX);
  EXPECT_EQ(t.padding, GAPLESS_FIELD_MAX);
  EXPECT_TRUE(t.tag_crc_ok);
}

TEST(InfoTagWriter, TheTagCrcIsTheReflectedSum) {
  // The standard check value of this CRC: "123456789" sums to 0xBB3D.
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(tag_crc(text), 0xBB3D);
  EXPECT_EQ(test::crc16_reflected(text, sizeof text), 0xBB3D);
}

TEST(InfoTagWriter, TheTagCrcFoldsEightBytesAsTheBitwiseSumDoes) {
  // Every length around the eight-byte steps, from several registers, and
  // one sum continued over pieces of odd sizes.
  std::vector<uint8_t> bytes(4099);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  for (const uint16_t start : {uint16_t{0}, uint16_t{0xFFFF}, uint16_t{0x8005}}) {
    for (size_t n = 0; n <= 40; ++n)
      EXPECT_EQ(tag_crc(std::span<const uint8_t>(bytes.data() + 3, n), start),
                test::crc16_reflected(bytes.data() + 3, n, start))
          << n << " bytes from " << start;
  }
  uint16_t pieces = 0;
  for (size_t at = 0, n = 1; at < bytes.size(); at += n, n = n * 3 % 61 + 1)
    pieces = tag_crc(std::span<const uint8_t>(bytes.data() + at, std::min(n, bytes.size() - at)),
                     pieces);
  EXPECT_EQ(pieces, test::crc16_reflected(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace velqa::tag
