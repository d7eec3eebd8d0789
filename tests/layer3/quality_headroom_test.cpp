// Layer III quality coder on loud masters: material that reaches full scale
// decodes with few clipped samples (band limiting and coding noise lift its
// peaks over the input's), far fewer than without the headroom limiter; input
// whose peaks stay under the limiter's ceiling codes to the same bytes with
// it and without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "layer3/layer3.h"
#include "layer3/layer3_calls.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/quality_state.h"
#include "support/mpeg_decode.h"

namespace velqa::layer3 {
namespace {

constexpr size_t SECONDS = 3;

std::vector<uint8_t> encode(int rate, int32_t bitrate, std::vector<int16_t> pcm, bool headroom) {
  EncodeConfig config;
  config.sample_rate = rate;
  config.mode = 1;
  config.bitrate = bitrate / 2;  // per channel
  config.quality = 1;
  auto state = std::make_unique<Layer3State>();
  common::StreamParams params;
  EncodeConfig effective;
  const int32_t need = layer3_setup(*state, config, params, effective);
  EXPECT_GT(need, 0);
  if (need <= 0) return {};
  quality_stream(*state).test.no_headroom = !headroom;
  return test::run_calls(*state, need, std::move(pcm)).stream;
}

// Decoded samples at either end of the 16-bit range.
size_t clipped_samples(const std::vector<uint8_t>& stream) {
  const ::velqa::test::DecodedStream d = ::velqa::test::decode_mpeg(stream);
  EXPECT_TRUE(d.ok) << d.log;
  return static_cast<size_t>(std::count_if(d.pcm.begin(), d.pcm.end(),
                                           [](int16_t x) { return x >= 32767 || x <= -32768; }));
}

// A square wave at full scale, a period of 100 samples, the same in both
// channels.
std::vector<int16_t> full_scale_square(int rate) {
  const size_t frames = SECONDS * static_cast<size_t>(rate);
  std::vector<int16_t> pcm(2 * frames);
  for (size_t n = 0; n < frames; ++n)
    pcm[2 * n] = pcm[2 * n + 1] = (n / 50) % 2 == 0 ? 32767 : -32767;
  return pcm;
}

// A drum loop limited to full scale: kicks (a falling low sweep) and noise
// snares eight to the bar over a bass line, driven 10 dB over full scale and
// clipped there; channels differ a little.
std::vector<int16_t> limited_drums(int rate, double drive = 3.2) {
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 1.0);
  const size_t frames = SECONDS * static_cast<size_t>(rate);
  std::vector<int16_t> pcm(2 * frames);
  const size_t beat = static_cast<size_t>(rate) / 4;
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double m = static_cast<double>(n % beat) / rate;
    const bool kick = (n / beat) % 2 == 0;
    double x = 6000.0 * std::sin(2 * M_PI * 55.0 * t);
    if (kick) {
      x += 20000.0 * std::exp(-10.0 * m) *
           std::sin(2 * M_PI * (50.0 + 150.0 * std::exp(-25.0 * m)) * m);
    } else {
      x += 12000.0 * std::exp(-25.0 * m) * noise(rng);
    }
    for (int c = 0; c < 2; ++c) {
      const double v = drive * (x + 800.0 * noise(rng)) * (c == 0 ? 1.0 : 0.97);
      pcm[2 * n + static_cast<size_t>(c)] =
          static_cast<int16_t>(std::clamp(std::lround(v), -32767L, 32767L));
    }
  }
  return pcm;
}

struct HeadroomCase {
  int rate;
  int32_t kbps;        // total
  size_t square_most;  // clipped samples at most: today's figure and a quarter
  size_t drums_most;
};

void PrintTo(const HeadroomCase& c, std::ostream* os) {
  *os << c.rate << " Hz, " << c.kbps << " kbit/s";
}

class QualityHeadroom : public testing::TestWithParam<HeadroomCase> {};

TEST_P(QualityHeadroom, LoudMastersDecodeWithFewClippedSamples) {
  const HeadroomCase& c = GetParam();
  const std::vector<int16_t> square_pcm = full_scale_square(c.rate);
  const std::vector<int16_t> drums_pcm = limited_drums(c.rate);
  const size_t square = clipped_samples(encode(c.rate, c.kbps, square_pcm, true));
  const size_t square_open = clipped_samples(encode(c.rate, c.kbps, square_pcm, false));
  const size_t drums = clipped_samples(encode(c.rate, c.kbps, drums_pcm, true));
  const size_t drums_open = clipped_samples(encode(c.rate, c.kbps, drums_pcm, false));
  EXPECT_LE(square, c.square_most) << square << " clipped, without the limiter " << square_open;
  EXPECT_LE(drums, c.drums_most) << drums << " clipped, without the limiter " << drums_open;
  EXPECT_LT(square * 10, square_open);
  EXPECT_LT(drums * 10, drums_open + 10);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Mpeg1Bitrates, QualityHeadroom, testing::Values(
    HeadroomCase{44100, 64, 81, 202},
    HeadroomCase{44100, 96, 5913, 544},
    HeadroomCase{44100, 128, 6293, 591},
    HeadroomCase{44100, 160, 9076, 613},
    HeadroomCase{44100, 192, 6456, 741},
    HeadroomCase{44100, 256, 14958, 1086},
    HeadroomCase{44100, 320, 15011, 1079}));
INSTANTIATE_TEST_SUITE_P(Mpeg2Bitrates, QualityHeadroom, testing::Values(
    HeadroomCase{22050, 32, 8, 63},
    HeadroomCase{22050, 48, 16, 91},
    HeadroomCase{22050, 64, 8, 129}));
// clang-format on

// Input under the ceiling at every bitrate passes the limiter unchanged.
TEST(QualityHeadroom, InputUnderTheCeilingCodesTheSameBytes) {
  for (const int rate : {44100, 22050}) {
    std::vector<int16_t> quiet = limited_drums(rate, 0.8);
    for (int16_t& x : quiet) x = static_cast<int16_t>(x * 0.7);  // peaks at 0.7 of full scale
    for (const int32_t kbps : {32, 64, 128, 320}) {
      if (rate == 22050 && kbps > 128) continue;
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << kbps << " kbit/s");
      EXPECT_EQ(encode(rate, kbps, quiet, true), encode(rate, kbps, quiet, false));
    }
  }
}

}  // namespace
}  // namespace velqa::layer3
