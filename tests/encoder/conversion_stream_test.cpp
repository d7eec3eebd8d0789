// Streams coded through the converter, decoded by libmpg123: the stream has
// the coded rate and channel count, and a 1 kHz sine stays a 1 kHz sine.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct StreamCase {
  int32_t rate, channels, width_flag, algor, downmix, layer;
  int32_t coded_rate, coded_channels;
  int32_t stereo_mode = 1;  // mode for a stereo input
};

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

// Driver loop as the front end runs it: call while `need` bytes remain.
std::vector<uint8_t> encode(Encoder& enc, int32_t need, const std::vector<uint8_t>& input) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> out(kFrameOutputRoom);
  size_t pos = 0;
  while (input.size() - pos >= static_cast<size_t>(need)) {
    const CountPair r =
        encoder_frame(enc, std::span<const uint8_t>(input.data() + pos, input.size() - pos), out);
    EXPECT_GT(consumed_bytes(r), 0u);
    if (consumed_bytes(r) == 0) break;
    pos += consumed_bytes(r);
    stream.insert(stream.end(), out.begin(), out.begin() + produced_bytes(r));
  }
  return stream;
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
  if (need == 0) GTEST_SKIP() << "Layer " << t.layer << " set-up not available";
  const std::vector<uint8_t> stream = encode(enc, need, make_input(t, 1.0));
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
  size_t best_bin = 0;
  double best_power = 0.0;
  for (size_t k = 1; k < n / 8; ++k) {  // up to rate / 16, well above 1 kHz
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
  const double bin_hz = double(t.coded_rate) / double(n);
  EXPECT_NEAR(double(best_bin) * bin_hz, 1000.0, bin_hz);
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

}  // namespace
}  // namespace velqa
