// Every Layer, coded rate and mode at its lowest bitrate (requested, or below
// what the stream can take) gives a stream that carries sound: a bitrate
// whose frames have no room for a single sample is raised to the smallest
// that has, and the effective configuration reports the raised one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct MinCase {
  int32_t layer;
  int32_t rate;
  int32_t mode;
};
void PrintTo(const MinCase& t, std::ostream* os) {
  *os << "layer " << t.layer << " " << t.rate << " Hz mode " << t.mode;
}

std::vector<MinCase> all_cases() {
  std::vector<MinCase> cases;
  for (int32_t layer : {1, 2, 3})
    for (int32_t rate : {16000, 22050, 24000, 32000, 44100, 48000})
      for (int32_t mode : {0, 1, 2, 3}) cases.push_back({layer, rate, mode});
  return cases;
}

// A 300 Hz tone (well inside the lowest subband of every rate) at -10 dBFS,
// on every channel.
std::vector<uint8_t> tone_input(int32_t rate, int32_t channels, double seconds) {
  const auto frames = static_cast<size_t>(seconds * rate);
  return test::pcm_bytes(test::sine(300, 10000, rate, frames, channels));
}

class MinimumBitrate : public ::testing::TestWithParam<MinCase> {};

TEST_P(MinimumBitrate, CarriesSound) {
  const MinCase& t = GetParam();
  const int32_t channels = t.mode == 3 ? 1 : 2;
  for (int32_t request : {1, 8}) {
    SCOPED_TRACE(::testing::Message() << "request " << request << " kbit/s per channel");
    EncodeConfig c;
    c.layer = t.layer;
    c.sample_rate = t.rate;
    c.mode = t.mode;
    c.bitrate = request;
    Encoder enc;
    const int32_t need = encoder_init(enc, c, 0, 0, 0);
    ASSERT_GT(need, 0);
    EncodeConfig effective;
    encoder_query_config(enc, effective);
    EXPECT_GE(effective.bitrate, request);

    const std::vector<uint8_t> stream =
        test::encode_blocks(enc, need, tone_input(t.rate, channels, 1.5));
    // Layer I at 22050 Hz mono, 16 kbit/s, is free format with padded frames,
    // whose length libmpg123 misjudges: it may search for the next header.
    const bool padded_free_format = t.layer == 1 && t.rate == 22050 && t.mode == 3;
    const test::DecodedStream d = test::decode_mpeg(stream, padded_free_format ? 64 : 0);
    ASSERT_TRUE(d.ok) << d.log;
    ASSERT_EQ(d.channels, channels);
    // Every channel of the second half holds the tone, not silence.
    const size_t n = d.samples_per_channel();
    ASSERT_GT(n, 4u * 1152u);
    for (int32_t ch = 0; ch < channels; ++ch) {
      double energy = 0.0;
      for (size_t i = n / 2; i < n; ++i) {
        const double v = d.pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)];
        energy += v * v;
      }
      const double rms = std::sqrt(energy / static_cast<double>(n - n / 2));
      // The tone's RMS is 7071; a coarse coder may lose much of it, not all.
      EXPECT_GT(rms, 700.0) << "channel " << ch << " effective bitrate " << effective.bitrate;
    }
  }
}

// Layer II mono at 48000 Hz, 8 kbit/s: 192 frame bits less 32 header and 88
// allocation bits leave 72, below the 80-bit first step; 9 kbit/s leaves 96.
// The effective configuration reports the raised bitrate; a bitrate that can
// code is left as it is.
TEST(MinimumBitrate, RaisedRequestIsReported) {
  struct Case {
    int32_t layer, rate, mode, request, effective;
  };
  for (const Case& t :
       {Case{2, 48000, 3, 8, 9}, Case{2, 48000, 3, 1, 9}, Case{2, 48000, 3, 9, 9},
        Case{2, 44100, 3, 8, 8}, Case{2, 48000, 0, 8, 8}, Case{1, 48000, 3, 32, 32}}) {
    EncodeConfig c;
    c.layer = t.layer;
    c.sample_rate = t.rate;
    c.mode = t.mode;
    c.bitrate = t.request;
    Encoder enc;
    ASSERT_GT(encoder_init(enc, c, 0, 0, 0), 0);
    EncodeConfig effective;
    encoder_query_config(enc, effective);
    EXPECT_EQ(effective.bitrate, t.effective) << "layer " << t.layer << " " << t.rate << " Hz mode "
                                              << t.mode << " request " << t.request;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLayerRateAndMode, MinimumBitrate, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<MinCase>& info) {
                           char name[32];
                           std::snprintf(name, sizeof name, "L%d_%d_mode%d",
                                         static_cast<int>(info.param.layer),
                                         static_cast<int>(info.param.rate),
                                         static_cast<int>(info.param.mode));
                           return std::string(name);
                         });

}  // namespace
}  // namespace velqa
