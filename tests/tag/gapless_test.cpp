// Gapless playback through libmpg123, which trims by the tag frame's delay
// and padding: every stream decodes to exactly its input's length, aligned
// with it sample for sample, for both coders, the MPEG-1 and MPEG-2 rates,
// mono and stereo, and lengths around one frame. The tag frame itself is
// checked by an independent reader against the frames behind it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/info_tag_reader.h"
#include "support/mpeg_decode.h"
#include "tag/tag_test_util.h"

namespace velqa {
namespace {

struct GaplessCase {
  size_t length;  // input sample frames
  int rate;
  int channels;
  int quality;  // 0: the reference coder with the tag asked for; 1: the quality coder
};

std::string case_name(const GaplessCase& c) {
  return std::string(c.quality ? "quality" : "reference") + "_" + std::to_string(c.rate) + "_" +
         (c.channels == 1 ? "mono" : "stereo") + "_" + std::to_string(c.length);
}

void PrintTo(const GaplessCase& c, std::ostream* os) { *os << case_name(c); }

std::vector<GaplessCase> all_cases() {
  std::vector<GaplessCase> cases;
  for (const int quality : {0, 1})
    for (const int rate : {44100, 48000, 22050, 16000})
      for (const int channels : {1, 2})
        for (const size_t length :
             {size_t{1}, size_t{1151}, size_t{1152}, size_t{1153}, size_t{44100 * 7 + 13}})
          cases.push_back({length, rate, channels, quality});
  return cases;
}

class Gapless : public ::testing::TestWithParam<GaplessCase> {};

TEST_P(Gapless, LibMpg123DecodesExactlyTheInput) {
  const GaplessCase& t = GetParam();
  EncodeConfig c;
  c.sample_rate = t.rate;
  c.mode = t.channels == 1 ? 3 : 1;
  c.quality = t.quality;
  if (t.quality == 0) c.info_tag = 1;  // the quality coder writes one by default
  const std::vector<int16_t> input = test::tone_and_noise(t.length, t.channels, t.rate);
  const test::TaggedEncode e = test::encode_tagged(c, test::pcm_bytes(input));
  ASSERT_FALSE(e.tag_frame.empty());

  // The tag says what the frames say.
  const std::vector<std::string> errors = test::check_info_tag(e.stream);
  for (const std::string& line : errors) ADD_FAILURE() << line;
  const test::TaggedStream w = test::walk_tagged_stream(e.stream);
  const test::InfoTag& tag = w.tag;
  EXPECT_EQ(tag.name, "Info");
  EXPECT_EQ(tag.encoder.substr(0, 5), "velqa");
  EXPECT_EQ(static_cast<int64_t>(tag.delay) + static_cast<int64_t>(t.length) + tag.padding,
            static_cast<int64_t>(tag.frames) * w.samples_per_frame);
  EXPECT_EQ(e.info.complete, 1);
  EXPECT_EQ(e.info.frames, static_cast<int64_t>(tag.frames));
  EXPECT_EQ(e.info.music_samples, static_cast<int64_t>(t.length));
  EXPECT_EQ(e.info.leading, tag.delay + 529);
  EXPECT_EQ(e.info.trailing, tag.padding - 529);

  // libmpg123 decodes the input's length, at lag 0.
  const test::DecodedStream d = test::decode_mpeg(e.stream);
  ASSERT_TRUE(d.ok) << d.log;
  ASSERT_EQ(d.channels, t.channels);
  ASSERT_EQ(d.samples_per_channel(), t.length);
  if (t.length < 1000) return;  // too short for a correlation peak
  for (int ch = 0; ch < t.channels; ++ch) {
    double peak = 0;
    const int lag = test::best_lag(test::channel(input, t.channels, ch),
                                   test::channel(d.pcm, t.channels, ch), 64, &peak);
    EXPECT_EQ(lag, 0) << "channel " << ch;
    EXPECT_GT(peak, 0.9) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(LengthsRatesChannelsCoders, Gapless, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<GaplessCase>& info) {
                           return case_name(info.param);
                         });

}  // namespace
}  // namespace velqa
