// A wide image narrows the Layer III quality coder's band at the low MPEG-1
// bitrates: two channels with sounds of their own, coded at 32 kbit/s per
// channel in joint stereo, decode with nothing between 8.5 and 10.5 kHz
// (the coder's own band ends at 11 kHz there, the narrowed one at 8 kHz),
// while a single source, centred or panned, keeps that band; so do a
// bandwidth asked for, a bitrate of 40 kbit/s per channel, an MPEG-2 rate
// and plain stereo. Measured on the decoded channels by windowed spectra.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/decoded_fidelity.h"
#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

namespace vt = ::velqa::test;

enum class Image { kWide, kCentred, kPanned };

struct BandCase {
  const char* name;
  int32_t rate;     // Hz
  int32_t bitrate;  // kbit/s per channel
  int32_t mode;     // 1 joint stereo, 0 stereo
  Image image;
  int32_t bandwidth_hz;  // asked for; 24000: the coder's own
  bool narrowed;         // 8.5 to 10.5 kHz left out
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

// Broadband sound: harmonics of a voice over noise that rises towards the
// high bands. kWide gives each channel its own voice and noise, kCentred the
// same sound on both sides, kPanned the right channel the left one 6 dB
// down.
std::vector<int16_t> source(int rate, double seconds, Image image) {
  std::mt19937 rng(17);
  std::normal_distribution<double> noise(0.0, 1.0);
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double f0[2] = {220.0, 277.0};
  std::vector<int16_t> pcm(2 * frames);
  double last[2] = {0.0, 0.0};
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    double x[2] = {0.0, 0.0};
    for (int c = 0; c < 2; ++c) {
      for (int h = 1; h <= 40 && f0[c] * h < 0.45 * rate; ++h)
        x[c] += 1500.0 / h * std::sin(2 * M_PI * f0[c] * h * t + h);
      const double white = noise(rng);
      x[c] += 1500.0 * (white - 0.7 * last[c]);
      last[c] = white;
    }
    const double right = image == Image::kWide      ? x[1]
                         : image == Image::kCentred ? x[0]
                                                    : 0.5 * x[0];
    pcm[2 * n] = static_cast<int16_t>(std::lround(std::clamp(x[0], -32768.0, 32767.0)));
    pcm[2 * n + 1] = static_cast<int16_t>(std::lround(std::clamp(right, -32768.0, 32767.0)));
  }
  return pcm;
}

class WideImageBand : public testing::TestWithParam<BandCase> {};

TEST_P(WideImageBand, DecodedBandFollowsTheImage) {
  const BandCase& c = GetParam();
  EncodeConfig config;
  config.layer = 3;
  config.sample_rate = c.rate;
  config.mode = c.mode;
  config.bitrate = c.bitrate;
  config.quality = 1;
  config.bandwidth_hz = c.bandwidth_hz;
  config.info_tag = 0;
  const std::vector<int16_t> pcm = source(c.rate, 2.0, c.image);
  const vt::DecodedStream d = vt::decode_mpeg(vt::encode_stream(config, pcm));
  ASSERT_TRUE(d.ok) << d.log;
  ASSERT_EQ(d.channels, 2);
  ASSERT_EQ(d.rate, c.rate);
  ASSERT_EQ(d.errors, 0) << d.log;

  // From half a second in (the measure of the image has settled), in each
  // channel: the band below the narrowed edge, and the one above it.
  const std::vector<double> edges = {4000.0, 7000.0, 8500.0, 10500.0};
  const size_t from = static_cast<size_t>(c.rate / 2);
  for (int ch = 0; ch < 2; ++ch) {
    const std::vector<double> in =
        vt::band_energies(vt::channel_samples(pcm, 2, ch), c.rate, from, edges);
    const std::vector<double> out =
        vt::band_energies(vt::channel_samples(d.pcm, 2, ch), c.rate, from, edges);
    const double below = out[0] / in[0], above = out[2] / in[2];
    EXPECT_GT(below, 0.5) << "channel " << ch << ", 4 to 7 kHz";
    if (c.narrowed) {
      EXPECT_LT(above, 0.01) << "channel " << ch << ", 8.5 to 10.5 kHz";
    } else {
      EXPECT_GT(above, 0.3) << "channel " << ch << ", 8.5 to 10.5 kHz";
    }
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layer3Quality, WideImageBand, testing::Values(
    BandCase{"wide_48k_b32",          48000, 32, 1, Image::kWide,    24000, true},
    BandCase{"wide_44k_b32",          44100, 32, 1, Image::kWide,    24000, true},
    BandCase{"wide_32k_b32",          32000, 32, 1, Image::kWide,    24000, true},
    BandCase{"centred_48k_b32",       48000, 32, 1, Image::kCentred, 24000, false},
    BandCase{"panned_44k_b32",        44100, 32, 1, Image::kPanned,  24000, false},
    BandCase{"wide_asked_11k_b32",    48000, 32, 1, Image::kWide,    11000, false},
    BandCase{"wide_48k_b40",          48000, 40, 1, Image::kWide,    24000, false},
    BandCase{"wide_24k_mpeg2_b32",    24000, 32, 1, Image::kWide,    24000, false},
    BandCase{"wide_48k_b32_stereo",   48000, 32, 0, Image::kWide,    24000, false}),
    [](const testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace velqa
