// CRC-protected streams of the three Layers and both coders: every frame
// carries the CRC-16 of the MPEG audio standard over the protected bits,
// the frames keep the unprotected stream's lengths (the 16 bits come out of
// each frame's budget), libmpg123 decodes them, and the decoders that check
// CRCs read them without a message, but report a frame with one flipped bit
// of its protected part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/encode_blocks.h"
#include "support/external_tools.h"
#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct CrcCase {
  const char* name;
  int layer, rate, mode, bitrate, quality;
};

void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const CrcCase CASES[] = {
  {"l3_44k_joint",       3, 44100, 1,  64, 0},
  {"l3_48k_stereo_q",    3, 48000, 0, 128, 1},
  {"l3_32k_mono",        3, 32000, 3,  48, 0},
  {"l3_44k_dual_q",      3, 44100, 2,  64, 1},
  {"l3_22k_joint_q",     3, 22050, 1,  32, 1},
  {"l3_16k_mono",        3, 16000, 3,   8, 0},
  {"l3_24k_stereo",      3, 24000, 0,  64, 0},
  {"l2_44k_joint",       2, 44100, 1, 112, 0},
  {"l2_48k_stereo_q",    2, 48000, 0,  96, 1},
  {"l2_32k_mono_q",      2, 32000, 3,  64, 1},
  {"l2_44k_dual",        2, 44100, 2,  96, 0},
  {"l2_22k_joint_q",     2, 22050, 1,  48, 1},
  {"l2_16k_mono",        2, 16000, 3,  32, 0},
  {"l1_44k_stereo",      1, 44100, 0, 192, 0},
  {"l1_48k_joint_q",     1, 48000, 1, 128, 1},
  {"l1_32k_mono",        1, 32000, 3, 128, 0},
  {"l1_44k_dual_q",      1, 44100, 2,  96, 1},
  {"l1_16k_joint",       1, 16000, 1,  48, 0},
};
// clang-format on

std::vector<uint8_t> encode(const CrcCase& t, int crc) {
  EncodeConfig c;
  c.layer = t.layer;
  c.sample_rate = t.rate;
  c.mode = t.mode;
  c.bitrate = t.bitrate;
  c.quality = t.quality;
  c.crc = crc;
  c.info_tag = 0;
  Encoder enc;
  const int32_t need = encoder_init(enc, c, 0, 0, 0);
  EXPECT_GT(need, 0);
  const int channels = t.mode == 3 ? 1 : 2;
  const std::vector<uint8_t> input =
      test::pcm_bytes(test::sine(700.0, 9000.0, t.rate, static_cast<size_t>(t.rate), channels));
  std::vector<uint8_t> stream = test::encode_blocks(enc, need, input);
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  for (uint32_t n; (n = encoder_flush(enc, {}, out)) > 0;)
    stream.insert(stream.end(), out.begin(), out.begin() + n);
  return stream;
}

// Frame starts as the headers give them (Layer I/II/III, standard bitrates).
std::vector<size_t> frame_starts(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t pos = 0; pos + 4 <= s.size();) {
    test::FrameHeader h;
    if (!test::parse_frame_header(s.data() + pos, h)) break;
    const size_t bytes = test::header_frame_bytes(h);
    if (bytes == 0) break;
    starts.push_back(pos);
    pos += bytes;
  }
  return starts;
}

class CrcStreams : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcStreams, FramesKeepTheirLengthsAndDecode) {
  const CrcCase& t = GetParam();
  const std::vector<uint8_t> protected_stream = encode(t, 1);
  const std::vector<uint8_t> plain = encode(t, 0);
  const std::vector<size_t> starts = frame_starts(protected_stream);
  ASSERT_GT(starts.size(), 10u);
  EXPECT_EQ(starts, frame_starts(plain));
  EXPECT_EQ(protected_stream.size(), plain.size());
  for (const size_t s : starts) {
    test::FrameHeader h;
    ASSERT_TRUE(test::parse_frame_header(protected_stream.data() + s, h));
    ASSERT_EQ(h.protection_bit, 0) << "frame at byte " << s;
  }
  if (t.layer == 3) {
    // The CRC over header and side information, recomputed by the checker.
    test::Layer3CheckOptions options;
    options.expect_crc = true;
    options.allow_block_switching = t.quality != 0;
    options.expect_encoder_rules = t.quality == 0;
    const test::Layer3StreamReport report = test::check_layer3_stream(protected_stream, options);
    EXPECT_TRUE(report.ok) << test::layer3_report_text(report);
  }
  const test::DecodedStream d = test::decode_mpeg(protected_stream);
  ASSERT_TRUE(d.ok) << d.log;
  const test::DecodedStream p = test::decode_mpeg(plain);
  EXPECT_EQ(d.samples_per_channel(), p.samples_per_channel());
}

// ffmpeg checks Layer I's CRC over two allocation fields for every
// subband, also in joint stereo, where the stream carries one for the
// subbands from the bound on and the standard protects the fields the frame
// has: joint-stereo Layer I streams are checked by madplay alone.
bool ffmpeg_checks(const CrcCase& t) { return !(t.layer == 1 && t.mode == 1); }

TEST_P(CrcStreams, CheckingDecodersReadThemSilently) {
  const CrcCase& t = GetParam();
  const test::ScratchFile file(std::string("crc_") + t.name, encode(t, 1));
  bool ran = false;
  if (test::tool_present("ffmpeg") && ffmpeg_checks(t)) {
    const test::ToolOutput r =
        test::run_tool("ffmpeg -v error -err_detect crccheck -i '" + file.path() + "' -f null -");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ran = true;
  }
  if (test::tool_present("madplay")) {
    const test::ToolOutput r =
        test::run_tool("madplay -q -S -o raw:/dev/null '" + file.path() + "'");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ran = true;
  }
  if (!ran) GTEST_SKIP() << "neither ffmpeg nor madplay is installed";
}

TEST_P(CrcStreams, CheckingDecodersReportAFlippedBit) {
  const CrcCase& t = GetParam();
  std::vector<uint8_t> stream = encode(t, 1);
  const std::vector<size_t> starts = frame_starts(stream);
  ASSERT_GT(starts.size(), 6u);
  // Layer III: the last bit of the side information (count1table_select of
  // the last granule and channel); Layers I/II: the first allocation bit.
  test::FrameHeader h;
  ASSERT_TRUE(test::parse_frame_header(stream.data() + starts[5], h));
  const size_t side = h.id ? (h.mode == 3 ? 17 : 32) : (h.mode == 3 ? 9 : 17);
  if (t.layer == 3) {
    stream[starts[5] + 6 + side - 1] ^= 0x01;
  } else {
    stream[starts[5] + 6] ^= 0x80;
  }
  const test::ScratchFile file(std::string("crc_flip_") + t.name, stream);
  bool ran = false;
  if (test::tool_present("ffmpeg") && ffmpeg_checks(t)) {
    const test::ToolOutput r =
        test::run_tool("ffmpeg -v error -err_detect crccheck -i '" + file.path() + "' -f null -");
    EXPECT_NE(r.err.find("CRC mismatch"), std::string::npos) << r.err;
    ran = true;
  }
  if (test::tool_present("madplay")) {
    const test::ToolOutput r =
        test::run_tool("madplay -q -S -o raw:/dev/null '" + file.path() + "'");
    // madplay counts frames from 1.
    EXPECT_NE(r.err.find("frame 6: CRC check failed"), std::string::npos) << r.err;
    ran = true;
  }
  if (!ran) GTEST_SKIP() << "neither ffmpeg nor madplay is installed";
}

INSTANTIATE_TEST_SUITE_P(Layers, CrcStreams, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<CrcCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velqa
