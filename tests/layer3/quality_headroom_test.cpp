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

constexpr int RATE = 44100;
constexpr size_t FRAMES = 3 * RATE;

std::vector<uint8_t> encode(int32_t bitrate, std::vector<int16_t> pcm, bool headroom) {
  EncodeConfig config;
  config.sample_rate = RATE;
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

// A square wave at full scale, 441 Hz, the same in both channels.
std::vector<int16_t> full_scale_square() {
  std::vector<int16_t> pcm(2 * FRAMES);
  for (size_t n = 0; n < FRAMES; ++n)
    pcm[2 * n] = pcm[2 * n + 1] = (n / 50) % 2 == 0 ? 32767 : -32767;
  return pcm;
}

// A drum loop limited to full scale: kicks (a falling low sweep) and noise
// snares eight to the bar over a bass line, driven 10 dB over full scale and
// clipped there; channels differ a little.
std::vector<int16_t> limited_drums(double drive = 3.2) {
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<int16_t> pcm(2 * FRAMES);
  const size_t beat = RATE / 4;
  for (size_t n = 0; n < FRAMES; ++n) {
    const double t = static_cast<double>(n) / RATE;
    const double m = static_cast<double>(n % beat) / RATE;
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
  int32_t kbps;        // total
  size_t square_most;  // clipped samples at most, today's figure with room
  size_t drums_most;
};

void PrintTo(const HeadroomCase& c, std::ostream* os) { *os << c.kbps << " kbit/s"; }

class QualityHeadroom : public testing::TestWithParam<HeadroomCase> {};

TEST_P(QualityHeadroom, LoudMastersDecodeWithFewClippedSamples) {
  const HeadroomCase& c = GetParam();
  const size_t square = clipped_samples(encode(c.kbps, full_scale_square(), true));
  const size_t square_open = clipped_samples(encode(c.kbps, full_scale_square(), false));
  const size_t drums = clipped_samples(encode(c.kbps, limited_drums(), true));
  const size_t drums_open = clipped_samples(encode(c.kbps, limited_drums(), false));
  EXPECT_LE(square, c.square_most) << square << " clipped, without the limiter " << square_open;
  EXPECT_LE(drums, c.drums_most) << drums << " clipped, without the limiter " << drums_open;
  EXPECT_LT(square * 10, square_open);
  EXPECT_LT(drums * 10, drums_open + 10);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Mpeg1Bitrates, QualityHeadroom, testing::Values(
    HeadroomCase{64, 68, 202},
    HeadroomCase{96, 6238, 568},
    HeadroomCase{128, 6166, 601},
    HeadroomCase{160, 10563, 629},
    HeadroomCase{192, 6548, 727},
    HeadroomCase{256, 15263, 1059},
    HeadroomCase{320, 15008, 1109}));
// clang-format on

// Input under the ceiling at every bitrate passes the limiter unchanged.
TEST(QualityHeadroom, InputUnderTheCeilingCodesTheSameBytes) {
  std::vector<int16_t> quiet = limited_drums(0.8);
  for (int16_t& x : quiet) x = static_cast<int16_t>(x * 0.8);  // peaks at 0.8 of full scale
  for (const int32_t kbps : {64, 128, 320}) {
    SCOPED_TRACE(testing::Message() << kbps << " kbit/s");
    EXPECT_EQ(encode(kbps, quiet, true), encode(kbps, quiet, false));
  }
}

}  // namespace
}  // namespace velqa::layer3
