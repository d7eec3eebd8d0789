// Streams coded through the converter, decoded by libmpg123: the stream has
// the coded rate and channel count, and a 1 kHz sine stays a 1 kHz sine.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <ostream>
#include <vector>

#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct StreamCase {
  int32_t rate, channels, width_flag, algor, downmix, layer;
  int32_t coded_rate, coded_channels;
  int32_t stereo_mode = 1;  // mode for a stereo input
};

void PrintTo(const StreamCase& t, std::ostream* os) {
  *os << "Layer " << t.layer << ", " << t.rate << " Hz " << (t.width_flag == 1 ? 8 : 16) << "-bit "
      << (t.channels == 1 ? "mono" : "stereo") << " (mode " << t.stereo_mode << "), algor_select "
      << t.algor << (t.downmix ? ", downmix" : "") << " -> " << t.coded_rate << " Hz, "
      << t.coded_channels << " channel(s)";
}

std::vector<uint8_t> make_input(const StreamCase& t, double seconds) {
  const size_t frames = static_cast<size_t>(seconds * t.rate);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < frames; ++i) {
    const double v = 12000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / t.rate);
    for (int32_t ch = 0; ch < t.channels; ++ch) {
      if (t.width_flag == 1) {
        bytes.push_back(static_cast<uint8_t>(std::lround(v / 256.0) + 128));
      } else {
        const auto s = static_cast<int16_t>(std::lround(v));
        bytes.push_back(static_cast<uint8_t>(s));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
      }
    }
  }
  return bytes;
}

// Frequency of the strongest bin below rate / 16 of `n` samples from `start`
// of the first channel, Hann-windowed.
double peak_frequency(const test::DecodedStream& d, size_t start, size_t n) {
  size_t best_bin = 0;
  double best_power = 0.0;
  for (size_t k = 1; k < n / 8; ++k) {
    std::complex<double> acc = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
      acc += hann * double(d.pcm[(start + i) * d.channels]) *
             std::polar(1.0, -2.0 * std::numbers::pi * double(k * i) / double(n));
    }
    if (std::norm(acc) > best_power) {
      best_power = std::norm(acc);
      best_bin = k;
    }
  }
  return double(best_bin) * double(d.rate) / double(n);
}

class ConversionStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ConversionStreamTest, DecodesAsTheSameTone) {
  const StreamCase& t = GetParam();
  EncodeConfig c;
  c.sample_rate = t.rate;
  c.mode = t.channels == 1 ? 3 : t.stereo_mode;
  c.layer = t.layer;
  Encoder enc;
  const int32_t need = encoder_init(enc, c, t.width_flag, t.algor, t.downmix);
  ASSERT_GT(need, 0) << "the Layer " << t.layer << " set-up refused the stream";
  const std::vector<uint8_t> stream = test::encode_blocks(enc, need, make_input(t, 1.0));
  ASSERT_FALSE(stream.empty());

  const test::DecodedStream d = test::decode_mpeg(stream);
  ASSERT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.rate, t.coded_rate);
  EXPECT_EQ(d.channels, t.coded_channels);
  const size_t n = 4096;
  ASSERT_GT(d.samples_per_channel(), n + 4096);

  // Peak of the spectrum of the first channel, away from the start.
  const size_t start = 2048;
  const double bin_hz = double(t.coded_rate) / double(n);
  EXPECT_NEAR(peak_frequency(d, start, n), 1000.0, bin_hz);
  double energy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double v = d.pcm[(start + i) * d.channels];
    energy += v * v;
  }
  const double rms = std::sqrt(energy / double(n));
  EXPECT_NEAR(20.0 * std::log10(rms / (12000.0 / std::sqrt(2.0))), 0.0, 1.5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionStreamTest,
    ::testing::Values(StreamCase{11025, 1, 0, 0, 0, 2, 22050, 1},       // doubling
                      StreamCase{48000, 2, 0, 44100, 0, 3, 44100, 2},   // two stages
                      StreamCase{44100, 2, 1, 0, 1, 1, 44100, 1},       // 8-bit, downmix
                      StreamCase{8000, 1, 0, 1, 0, 2, 32000, 1},        // four times
                      StreamCase{40000, 2, 0, 0, 0, 3, 44100, 2},       // interpolation
                      StreamCase{44100, 2, 0, 2, 0, 2, 22050, 2},       // halving
                      StreamCase{44100, 2, 0, 2, 0, 3, 22050, 2, 0}));  // halving, stereo

// Odd input rates in every width, channel count and rate choice: the stream
// decodes at the coded rate as the same tone, as long as the input took at
// the coded rate.
struct OddRateCase {
  int32_t rate, coded_rate, algor, channels, width_flag, layer;
};

void PrintTo(const OddRateCase& t, std::ostream* os) {
  *os << "Layer " << t.layer << ", " << t.rate << " Hz " << (t.width_flag == 1 ? 8 : 16) << "-bit, "
      << t.channels << " channel(s), algor_select " << t.algor << " -> " << t.coded_rate << " Hz";
}

std::vector<OddRateCase> odd_rate_cases() {
  struct Rate {
    int32_t rate;
    int32_t coded[3];  // for algor_select 0, 1, 2
  };
  const Rate rates[] = {{11000, {16000, 32000, 16000}},
                        {12345, {16000, 32000, 16000}},
                        {40000, {44100, 44100, 24000}},
                        {44101, {44100, 44100, 24000}},
                        {47999, {48000, 48000, 24000}}};
  std::vector<OddRateCase> cases;
  int32_t layer = 0;
  for (const Rate& r : rates) {
    for (int32_t algor = 0; algor < 3; ++algor) {
      for (int32_t channels = 1; channels <= 2; ++channels) {
        for (int32_t width_flag = 0; width_flag <= 1; ++width_flag) {
          cases.push_back({r.rate, r.coded[algor], algor, channels, width_flag, layer % 3 + 1});
          ++layer;
        }
      }
    }
  }
  return cases;
}

// The whole input: frames while `need` bytes remain, then the flush of the rest.
std::vector<uint8_t> encode_and_flush(Encoder& enc, int32_t need,
                                      const std::vector<uint8_t>& input) {
  size_t pos = 0;
  std::vector<uint8_t> stream = test::encode_blocks(enc, need, input, &pos);
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  for (int guard = 0; guard < 64; ++guard) {
    const uint32_t produced =
        encoder_flush(enc, std::span<const uint8_t>(input.data() + pos, input.size() - pos), out);
    if (produced == 0) break;
    stream.insert(stream.end(), out.begin(), out.begin() + produced);
  }
  return stream;
}

// Every 97 Hz of the accepted input range, with every rate choice, sets up;
// some are also coded briefly and decoded.
TEST(OddRateSweep, EveryRateAndChoiceSetsUpAndDecodes) {
  const int32_t algors[] = {0, 1, 2, 16000, 22050, 24000, 32000, 44100, 48000};
  int32_t index = 0;
  for (int32_t rate = 8000; rate <= 48000; rate += 97) {
    for (int32_t algor : algors) {
      for (int32_t channels = 1; channels <= 2; ++channels) {
        // Width and downmix rotate across rates and choices, for both channel counts.
        const int32_t width_flag = index / 2 % 2;
        const int32_t downmix = channels == 2 && index / 2 % 3 == 0 ? 1 : 0;
        const int32_t layer = index % 3 + 1;
        ++index;
        EncodeConfig c;
        c.sample_rate = rate;
        c.mode = channels == 1 ? 3 : 1;
        c.layer = layer;
        Encoder enc;
        const int32_t need = encoder_init(enc, c, width_flag, algor, downmix);
        ASSERT_GT(need, 0) << rate << " Hz, algor " << algor << ", " << channels << " ch";
        // Two decodes per seven rates, one mono and one stereo.
        if (index % (7 * 18) != 1 && index % (7 * 18) != 64) continue;
        const StreamCase as_stream{rate, channels, width_flag, algor, downmix, layer, 0, 0};
        const test::DecodedStream d =
            test::decode_mpeg(encode_and_flush(enc, need, make_input(as_stream, 0.2)));
        ASSERT_TRUE(d.ok) << rate << " Hz, algor " << algor << ": " << d.log;
        EXPECT_EQ(d.errors, 0) << rate << " Hz, algor " << algor;
        EncodeConfig effective;
        encoder_query_config(enc, effective);
        EXPECT_EQ(d.rate, effective.sample_rate) << rate << " Hz, algor " << algor;
        EXPECT_EQ(d.channels, downmix ? 1 : channels) << rate << " Hz, algor " << algor;
      }
    }
  }
}

class OddRateStreamTest : public ::testing::TestWithParam<OddRateCase> {};

TEST_P(OddRateStreamTest, DecodesAtTheCodedRateWithTheExpectedLength) {
  const OddRateCase& t = GetParam();
  SCOPED_TRACE(::testing::Message() << t.rate << " Hz, algor " << t.algor << ", " << t.channels
                                    << " ch, width_flag " << t.width_flag << ", Layer " << t.layer);
  EncodeConfig c;
  c.sample_rate = t.rate;
  c.mode = t.channels == 1 ? 3 : 1;
  c.layer = t.layer;
  Encoder enc;
  const int32_t need = encoder_init(enc, c, t.width_flag, t.algor, 0);
  ASSERT_GT(need, 0);
  const StreamCase as_stream{t.rate, t.channels, t.width_flag, t.algor,
                             0,      t.layer,    t.coded_rate, t.channels};
  const std::vector<uint8_t> input = make_input(as_stream, 0.6);
  const size_t frames = input.size() / static_cast<size_t>(t.channels * (t.width_flag ? 1 : 2));

  const test::DecodedStream d = test::decode_mpeg(encode_and_flush(enc, need, input));
  ASSERT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.rate, t.coded_rate);
  EXPECT_EQ(d.channels, t.channels);
  // The input's length at the coded rate, plus at most the coder delay and
  // the rest of the last frame.
  const double expected = double(frames) * t.coded_rate / t.rate;
  const double decoded = double(d.samples_per_channel());
  EXPECT_GE(decoded, expected - 1152.0);
  EXPECT_LE(decoded, expected + 2 * 1152.0);
  const size_t n = 4096;
  ASSERT_GT(d.samples_per_channel(), n + 2048);
  const double bin_hz = double(t.coded_rate) / double(n);
  EXPECT_NEAR(peak_frequency(d, 2048, n), 1000.0, bin_hz);
}

INSTANTIATE_TEST_SUITE_P(Cases, OddRateStreamTest, ::testing::ValuesIn(odd_rate_cases()));

}  // namespace
}  // namespace velqa
