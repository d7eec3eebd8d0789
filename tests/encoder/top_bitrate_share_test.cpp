// Layer III at the highest bitrate of every coded rate, on loud noise (which
// can use every bit): the bits the stream pays for carry audio data
// (part2_3_length) rather than zero stuffing. Each channel of a granule has
// its own 12-bit part2_3_length; when the cap was applied to both channels of
// a stereo granule together, a third of these files was stuffing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/encode_blocks.h"
#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct ShareCase {
  int32_t rate;
  int32_t mode;     // 0 stereo, 1 joint, 2 dual, 3 mono
  int32_t bitrate;  // kbit/s per channel
};
void PrintTo(const ShareCase& t, std::ostream* os) {
  *os << t.rate << " Hz mode " << t.mode << " " << t.bitrate << " kbit/s per channel";
}

std::vector<ShareCase> all_cases() {
  std::vector<ShareCase> cases;
  for (int32_t rate : {32000, 44100, 48000, 16000, 22050, 24000}) {
    const int32_t top_total = rate >= 32000 ? 320 : 160;
    for (int32_t mode : {0, 1, 2, 3})
      cases.push_back({rate, mode, mode == 3 ? top_total : top_total / 2});
  }
  return cases;
}

// Independent uniform noise per channel at about -12 dBFS (no channel pair
// is close to mono, so joint stereo codes left and right).
std::vector<uint8_t> noise_input(int32_t rate, int32_t channels, double seconds) {
  std::vector<int16_t> pcm(static_cast<size_t>(seconds * rate) * static_cast<size_t>(channels));
  uint32_t lcg = 0x2545F491u;
  for (int16_t& v : pcm) {
    lcg = lcg * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(lcg >> 16) / 4 - 8192);
  }
  return test::pcm_bytes(pcm);
}

class TopBitrateShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(TopBitrateShare, MostOfTheFileIsAudioData) {
  const ShareCase& t = GetParam();
  EncodeConfig c;
  c.layer = 3;
  c.sample_rate = t.rate;
  c.mode = t.mode;
  c.bitrate = t.bitrate;
  Encoder enc;
  const int32_t need = encoder_init(enc, c, 0, 0, 0);
  ASSERT_GT(need, 0);
  const int32_t channels = t.mode == 3 ? 1 : 2;
  const std::vector<uint8_t> stream =
      test::encode_blocks(enc, need, noise_input(t.rate, channels, 1.5));
  ASSERT_FALSE(stream.empty());
  test::Layer3CheckOptions options;
  options.free_format_kbps = 0;
  const test::Layer3StreamReport report = test::check_layer3_stream(stream, options);
  ASSERT_TRUE(report.ok) << test::layer3_report_text(report);
  // The first frames fill the reservoir; count from the tenth frame on.
  ASSERT_GT(report.frames.size(), 20u);
  int64_t audio_bits = 0;
  int64_t frame_bytes = 0;
  for (size_t f = 10; f < report.frames.size(); ++f) {
    audio_bits += report.frames[f].part2_3_bits;
    frame_bytes += report.frames[f].frame_bytes;
  }
  const double share = static_cast<double>(audio_bits) / (8.0 * static_cast<double>(frame_bytes));
  // What the format allows: 4095 bits per channel and granule. A mono
  // granule at 32000 Hz, 320 kbit/s, or 16000 Hz, 160 kbit/s, pays for 5760.
  const int32_t granules = t.rate >= 32000 ? 2 : 1;
  const double format_bits =
      4095.0 * channels * granules * static_cast<double>(report.frames.size() - 10);
  const double bound = std::min(1.0, format_bits / (8.0 * static_cast<double>(frame_bytes)));
  std::printf("  audio data share %5.1f %% (the format allows %5.1f %%)\n", 100.0 * share,
              100.0 * bound);
  // Headers and side information take 2-4 % at these bitrates. In joint
  // stereo at 32000 Hz the second channel codes only its stereo region (the
  // rest are intensity positions) and cannot take all of the first
  // channel's surplus; a mono granule held at its own cap ends its ceiling
  // rounds up to a tenth below it.
  double expected = 0.90;
  if (t.mode == 1 && t.rate == 32000) expected = 0.80;
  if (t.mode == 3 && bound < 1.0) expected = 0.85;
  EXPECT_GT(share, expected * bound);
}

INSTANTIATE_TEST_SUITE_P(EveryRateAndMode, TopBitrateShare, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<ShareCase>& info) {
                           char name[32];
                           std::snprintf(name, sizeof name, "%d_mode%d",
                                         static_cast<int>(info.param.rate),
                                         static_cast<int>(info.param.mode));
                           return std::string(name);
                         });

}  // namespace
}  // namespace velqa
