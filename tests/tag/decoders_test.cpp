// What common decoders do with velqa's tag frame, as they are installed:
// mpg123 trims by the tag's delay and padding (any encoder string); ffmpeg
// and GStreamer skip the tag frame and take the duration from its frame
// count, but trim only for other encoders' strings, so they play every
// sample of the audio frames; `mpg123 --no-infoframe` plays the tag frame as
// one frame of silence, as a decoder that does not know the tag does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/external_tools.h"
#include "support/info_tag_reader.h"
#include "tag/tag_test_util.h"

namespace velqa {
namespace {

struct DecoderCase {
  size_t length;
  int rate;
  int quality;
  int crc;
};

class TagDecoders : public ::testing::TestWithParam<DecoderCase> {
 protected:
  void SetUp() override {
    const DecoderCase& t = GetParam();
    EncodeConfig c;
    c.sample_rate = t.rate;
    c.quality = t.quality;
    c.info_tag = 1;
    c.crc = t.crc;
    input_ = test::tone_and_noise(t.length, 2, t.rate);
    encoded_ = test::encode_tagged(c, test::pcm_bytes(input_));
    walk_ = test::walk_tagged_stream(encoded_.stream);
    ASSERT_TRUE(walk_.tag.found);
    audio_samples_ = walk_.frame_offsets.size() * static_cast<size_t>(walk_.samples_per_frame);
  }

  // The tool's decoded samples: their count per channel, and their lag
  // against the input (within 1152 + 1200 samples either way).
  void expect_decoded(const std::vector<int16_t>& pcm, size_t samples, int lag) {
    ASSERT_EQ(pcm.size() / 2, samples);
    double peak = 0;
    EXPECT_EQ(test::best_lag(test::channel(input_, 2, 0), test::channel(pcm, 2, 0), 2400, &peak),
              lag);
    EXPECT_GT(peak, 0.9);
  }

  std::vector<int16_t> input_;
  test::TaggedEncode encoded_;
  test::TaggedStream walk_;
  size_t audio_samples_ = 0;
};

TEST_P(TagDecoders, Mpg123TrimsByTheTag) {
  if (!test::tool_present("mpg123")) GTEST_SKIP() << "mpg123 is not installed";
  const test::ScratchFile file("tag_mpg123", encoded_.stream);
  const test::ToolOutput gapless = test::run_tool("mpg123 -q -s '" + file.path() + "'");
  ASSERT_EQ(gapless.exit_code, 0) << gapless.err;
  expect_decoded(test::s16_samples(gapless.out), GetParam().length, 0);
  // Without reading the tag frame: one silent frame more, the music 1057
  // samples (the coder's and a decoder's delay) into the frames behind it.
  const test::ToolOutput plain =
      test::run_tool("mpg123 -q --no-infoframe -s '" + file.path() + "'");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const std::vector<int16_t> pcm = test::s16_samples(plain.out);
  const size_t tag_samples = static_cast<size_t>(walk_.samples_per_frame);
  for (size_t i = 0; i < 2 * tag_samples && i < pcm.size(); ++i)
    ASSERT_EQ(pcm[i], 0) << "sample " << i << " of the tag frame";
  expect_decoded(pcm, audio_samples_ + tag_samples,
                 LAYER3_DECODED_DELAY + static_cast<int>(tag_samples));
}

TEST_P(TagDecoders, FfmpegSkipsTheTagFrameAndCountsItsFrames) {
  if (!test::tool_present("ffmpeg") || !test::tool_present("ffprobe"))
    GTEST_SKIP() << "ffmpeg is not installed";
  const test::ScratchFile file("tag_ffmpeg", encoded_.stream);
  const test::ToolOutput decoded =
      test::run_tool("ffmpeg -v error -err_detect crccheck -i '" + file.path() + "' -f s16le -");
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(decoded.err, "");
  expect_decoded(test::s16_samples(decoded.out), audio_samples_, LAYER3_DECODED_DELAY);
  const test::ToolOutput probe =
      test::run_tool("ffprobe -v error -show_entries stream=duration_ts -of default=nw=1:nk=1 '" +
                     file.path() + "'");
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // duration_ts in the stream's time base of 1 / 14112000 s.
  const std::string text(probe.out.begin(), probe.out.end());
  const double seconds = std::stod(text) / 14112000.0;
  EXPECT_NEAR(seconds, static_cast<double>(audio_samples_) / GetParam().rate, 1e-6);
}

TEST_P(TagDecoders, GstreamerSkipsTheTagFrame) {
  if (!test::tool_present("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
  const test::ScratchFile file("tag_gst", encoded_.stream);
  const test::ToolOutput decoded = test::run_tool(
      "gst-launch-1.0 -q filesrc location='" + file.path() +
      "' ! mpegaudioparse ! mpg123audiodec ! audio/x-raw,format=S16LE ! fdsink fd=1");
  if (decoded.exit_code != 0 && decoded.err.find("no element") != std::string::npos)
    GTEST_SKIP() << "GStreamer lacks mpegaudioparse or mpg123audiodec: " << decoded.err;
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  expect_decoded(test::s16_samples(decoded.out), audio_samples_, LAYER3_DECODED_DELAY);
}

const DecoderCase CASES[] = {
    {11025 + 3, 44100, 0, 0},
    {44100 * 2 + 5, 44100, 1, 1},
    {22050 + 7, 22050, 0, 1},
    {16000 * 3 + 1, 16000, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Streams, TagDecoders, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<DecoderCase>& info) {
                           return std::string(info.param.quality ? "quality_" : "reference_") +
                                  std::to_string(info.param.rate) + "_" +
                                  std::to_string(info.param.length) +
                                  (info.param.crc ? "_crc" : "");
                         });

}  // namespace
}  // namespace velqa
