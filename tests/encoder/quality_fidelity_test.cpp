// Decoded fidelity of both quality coders over their matrices of rates,
// modes and bitrates (the cases of layer3/quality_coder_test.cpp and
// layer12/quality_test.cpp): each stream, coded through the public entries
// and decoded by libmpg123, stays near its case's noise against the input,
// measured at the stated codec delay within the band the coder codes. The
// figures are the noise of today's streams; the bound adds a margin for
// tuning (bound_db), so a stream that decodes to something else than its
// input (a wrong side-information code, a misplaced scalefactor, a lost
// frame, a shifted delay) fails here, whatever its digest.
//
// A deliberate change of a coder that moves a case beyond its bound
// replaces the case's figure with the one the failure prints (with a bench
// note in the same commit, see tests/README.md); VELQA_PRINT_FIDELITY=1
// prints every case's row as it measures today.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/decoded_fidelity.h"
#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct FidelityCase {
  int32_t layer;
  int32_t rate;     // Hz
  int32_t mode;     // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  int32_t bitrate;  // kbit/s per channel (mono: the total)
  double noise_db;  // today's noise of the worse channel against the input, dB
};

void PrintTo(const FidelityCase& c, std::ostream* os) {
  *os << "Layer " << c.layer << ", " << c.rate << " Hz, mode " << c.mode << ", " << c.bitrate
      << " kbit/s, noise " << c.noise_db << " dB";
}

std::string case_name(const testing::TestParamInfo<FidelityCase>& info) {
  const char* modes[] = {"stereo", "joint", "dual", "mono"};
  const FidelityCase& c = info.param;
  std::string name = "L";
  name += std::to_string(c.layer);
  for (const std::string& part :
       {std::to_string(c.rate), std::string(modes[c.mode]), std::to_string(c.bitrate)})
    name += "_" + part;
  return name;
}

// The bound above today's noise: 1 dB plus a tenth of the figure (a stream
// coded 20 dB under its input may come back 3 dB worse before it fails).
double bound_db(double noise_db) { return noise_db + 1.0 + 0.1 * std::fabs(noise_db); }

// clang-format off
// Layer III: every rate and mode at its lowest, a middle and its highest
// bitrate, then every standard bitrate of MPEG-1 joint stereo and MPEG-2 mono.
const FidelityCase LAYER3_CASES[] = {
  {3, 44100, 0,  24,  -7.6}, {3, 44100, 0,  64, -13.3}, {3, 44100, 0, 160, -23.8},
  {3, 44100, 1,  24,  -7.7}, {3, 44100, 1,  64, -13.1}, {3, 44100, 1, 160, -24.3},
  {3, 44100, 1,  16,  -7.7}, {3, 44100, 1,  20,  -7.7}, {3, 44100, 1,  28,  -8.5},
  {3, 44100, 1,  32, -9.7}, {3, 44100, 1,  40, -10.8}, {3, 44100, 1,  48, -11.2},
  {3, 44100, 1,  56, -12.4}, {3, 44100, 1,  80, -15.8}, {3, 44100, 1,  96, -17.7},
  {3, 44100, 1, 112, -19.2}, {3, 44100, 1, 128, -20.7},
  {3, 44100, 2,  24,  -7.6}, {3, 44100, 2,  64, -13.3}, {3, 44100, 2, 160, -23.8},
  {3, 44100, 3,  24,  -7.3}, {3, 44100, 3,  64, -13.3}, {3, 44100, 3, 320, -37.4},
  {3, 48000, 0,  24,  -7.0}, {3, 48000, 0,  64, -13.7}, {3, 48000, 0, 160, -24.7},
  {3, 48000, 1,  24,  -7.2}, {3, 48000, 1,  64, -13.5}, {3, 48000, 1, 160, -24.8},
  {3, 48000, 2,  24,  -7.0}, {3, 48000, 2,  64, -13.7}, {3, 48000, 2, 160, -24.7},
  {3, 48000, 3,  24,  -7.2}, {3, 48000, 3,  64, -13.6}, {3, 48000, 3, 320, -37.9},
  {3, 32000, 0,  16,  -6.2}, {3, 32000, 0,  64, -14.0}, {3, 32000, 0, 160, -29.2},
  {3, 32000, 1,  16,  -6.4}, {3, 32000, 1,  64, -13.9}, {3, 32000, 1, 160, -30.5},
  {3, 32000, 2,  16,  -6.2}, {3, 32000, 2,  64, -14.0}, {3, 32000, 2, 160, -29.2},
  {3, 32000, 3,  16,  -6.5}, {3, 32000, 3,  64, -14.0}, {3, 32000, 3, 320, -41.9},
  {3, 22050, 0,  12,  -5.3}, {3, 22050, 0,  32, -10.8}, {3, 22050, 0,  80, -23.0},
  {3, 22050, 1,  12,  -6.1}, {3, 22050, 1,  32, -10.7}, {3, 22050, 1,  80, -23.1},
  {3, 22050, 2,  12,  -5.3}, {3, 22050, 2,  32, -10.8}, {3, 22050, 2,  80, -23.0},
  {3, 22050, 3,  12,  -5.6}, {3, 22050, 3,  32, -10.5}, {3, 22050, 3, 160, -41.3},
  {3, 22050, 3,   8,  -5.6}, {3, 22050, 3,  16,  -6.9}, {3, 22050, 3,  24, -10.0},
  {3, 22050, 3,  40, -13.0}, {3, 22050, 3,  48, -15.0}, {3, 22050, 3,  56, -17.1},
  {3, 22050, 3,  64, -19.2}, {3, 22050, 3,  80, -22.9}, {3, 22050, 3,  96, -26.5},
  {3, 22050, 3, 112, -30.4}, {3, 22050, 3, 128, -34.8}, {3, 22050, 3, 144, -38.9},
  {3, 24000, 0,  12,  -5.4}, {3, 24000, 0,  32, -10.1}, {3, 24000, 0,  80, -21.5},
  {3, 24000, 1,  12,  -5.2}, {3, 24000, 1,  32, -9.9}, {3, 24000, 1,  80, -21.7},
  {3, 24000, 2,  12,  -5.4}, {3, 24000, 2,  32, -10.1}, {3, 24000, 2,  80, -21.5},
  {3, 24000, 3,  12,  -5.8}, {3, 24000, 3,  32, -9.5}, {3, 24000, 3, 160, -39.3},
  {3, 16000, 0,   8,  -4.0}, {3, 16000, 0,  32, -13.1}, {3, 16000, 0,  80, -28.8},
  {3, 16000, 1,   8,  -3.8}, {3, 16000, 1,  32, -13.2}, {3, 16000, 1,  80, -28.7},
  {3, 16000, 2,   8,  -4.0}, {3, 16000, 2,  32, -13.1}, {3, 16000, 2,  80, -28.8},
  {3, 16000, 3,   8,  -4.8}, {3, 16000, 3,  32, -13.2}, {3, 16000, 3, 160, -41.0},
};
// Layers I and II: every rate and mode at its lowest, a middle and its highest
// bitrate.
const FidelityCase LAYER12_CASES[] = {
  {1, 16000, 0,  16,  -9.5}, {1, 16000, 0,  64, -21.1}, {1, 16000, 0, 128, -48.2},
  {1, 16000, 1,  16,  -8.0}, {1, 16000, 1,  64, -19.7}, {1, 16000, 1, 128, -48.2},
  {1, 16000, 2,  16,  -8.5}, {1, 16000, 2,  64, -21.1}, {1, 16000, 2, 128, -48.1},
  {1, 16000, 3,  32, -13.6}, {1, 16000, 3, 128, -48.8}, {1, 16000, 3, 256, -75.7},
  {1, 22050, 0,  16,  -6.8}, {1, 22050, 0,  64, -15.0}, {1, 22050, 0, 128, -34.2},
  {1, 22050, 1,  16,  -7.5}, {1, 22050, 1,  64, -17.0}, {1, 22050, 1, 128, -34.2},
  {1, 22050, 2,  16,  -5.5}, {1, 22050, 2,  64, -15.1}, {1, 22050, 2, 128, -34.3},
  {1, 22050, 3,  32, -13.9}, {1, 22050, 3, 128, -34.6}, {1, 22050, 3, 256, -70.9},
  {1, 24000, 0,  16,  -5.1}, {1, 24000, 0,  64, -14.1}, {1, 24000, 0, 128, -30.9},
  {1, 24000, 1,  16,  -6.4}, {1, 24000, 1,  64, -16.6}, {1, 24000, 1, 128, -30.9},
  {1, 24000, 2,  16,  -4.7}, {1, 24000, 2,  64, -14.2}, {1, 24000, 2, 128, -30.9},
  {1, 24000, 3,  32, -12.2}, {1, 24000, 3, 128, -31.7}, {1, 24000, 3, 256, -65.8},
  {1, 32000, 0,  32, -12.4}, {1, 32000, 0, 128, -22.8}, {1, 32000, 0, 224, -43.8},
  {1, 32000, 1,  32, -11.5}, {1, 32000, 1, 128, -22.7}, {1, 32000, 1, 224, -43.8},
  {1, 32000, 2,  32, -12.6}, {1, 32000, 2, 128, -23.1}, {1, 32000, 2, 224, -43.9},
  {1, 32000, 3,  64, -14.7}, {1, 32000, 3, 256, -50.5}, {1, 32000, 3, 448, -75.5},
  {1, 44100, 0,  32, -10.6}, {1, 44100, 0, 128, -17.5}, {1, 44100, 0, 224, -30.7},
  {1, 44100, 1,  32, -10.6}, {1, 44100, 1, 128, -18.0}, {1, 44100, 1, 224, -30.7},
  {1, 44100, 2,  32, -10.6}, {1, 44100, 2, 128, -17.5}, {1, 44100, 2, 224, -30.7},
  {1, 44100, 3,  64, -15.2}, {1, 44100, 3, 256, -34.6}, {1, 44100, 3, 448, -62.2},
  {1, 48000, 0,  32, -12.0}, {1, 48000, 0, 128, -17.0}, {1, 48000, 0, 224, -28.8},
  {1, 48000, 1,  32, -10.6}, {1, 48000, 1, 128, -17.5}, {1, 48000, 1, 224, -28.8},
  {1, 48000, 2,  32, -11.8}, {1, 48000, 2, 128, -17.0}, {1, 48000, 2, 224, -29.1},
  {1, 48000, 3,  64, -15.3}, {1, 48000, 3, 256, -32.3}, {1, 48000, 3, 448, -57.0},
  {2, 16000, 0,   8,  -7.7}, {2, 16000, 0,  32, -12.6}, {2, 16000, 0,  80, -26.1},
  {2, 16000, 1,   8,  -7.8}, {2, 16000, 1,  32, -12.8}, {2, 16000, 1,  80, -26.1},
  {2, 16000, 2,   8,  -8.7}, {2, 16000, 2,  32, -11.6}, {2, 16000, 2,  80, -26.1},
  {2, 16000, 3,  16, -13.9}, {2, 16000, 3,  64, -24.4}, {2, 16000, 3, 160, -27.2},
  {2, 22050, 0,   8,  -6.9}, {2, 22050, 0,  32, -13.2}, {2, 22050, 0,  80, -21.1},
  {2, 22050, 1,   8,  -6.7}, {2, 22050, 1,  32,  -9.9}, {2, 22050, 1,  80, -19.9},
  {2, 22050, 2,   8,  -7.4}, {2, 22050, 2,  32, -12.9}, {2, 22050, 2,  80, -21.0},
  {2, 22050, 3,  16, -13.3}, {2, 22050, 3,  64, -16.9}, {2, 22050, 3, 160, -27.8},
  {2, 24000, 0,   8,  -6.4}, {2, 24000, 0,  32, -13.5}, {2, 24000, 0,  80, -18.8},
  {2, 24000, 1,   8,  -6.3}, {2, 24000, 1,  32, -10.6}, {2, 24000, 1,  80, -19.2},
  {2, 24000, 2,   8,  -6.8}, {2, 24000, 2,  32, -12.0}, {2, 24000, 2,  80, -18.5},
  {2, 24000, 3,  16, -13.0}, {2, 24000, 3,  64, -15.6}, {2, 24000, 3, 160, -28.4},
  {2, 32000, 0,  32, -15.4}, {2, 32000, 0,  96, -18.9}, {2, 32000, 0, 192, -29.0},
  {2, 32000, 1,  32, -16.7}, {2, 32000, 1,  96, -18.8}, {2, 32000, 1, 192, -29.0},
  {2, 32000, 2,  32, -15.0}, {2, 32000, 2,  96, -18.9}, {2, 32000, 2, 192, -29.2},
  {2, 32000, 3,  32, -15.6}, {2, 32000, 3,  96, -19.7}, {2, 32000, 3, 192, -30.0},
  {2, 44100, 0,  32, -15.9}, {2, 44100, 0,  96, -16.4}, {2, 44100, 0, 192, -27.7},
  {2, 44100, 1,  32, -17.4}, {2, 44100, 1,  96, -16.7}, {2, 44100, 1, 192, -27.7},
  {2, 44100, 2,  32, -16.1}, {2, 44100, 2,  96, -16.5}, {2, 44100, 2, 192, -28.1},
  {2, 44100, 3,  32, -16.5}, {2, 44100, 3,  96, -16.9}, {2, 44100, 3, 192, -28.3},
  {2, 48000, 0,  32, -15.5}, {2, 48000, 0,  96, -17.2}, {2, 48000, 0, 192, -29.1},
  {2, 48000, 1,  32, -16.7}, {2, 48000, 1,  96, -17.8}, {2, 48000, 1, 192, -29.1},
  {2, 48000, 2,  32, -15.7}, {2, 48000, 2,  96, -17.3}, {2, 48000, 2, 192, -29.3},
  {2, 48000, 3,  32, -16.3}, {2, 48000, 3,  96, -17.7}, {2, 48000, 3, 192, -29.5},
};
// clang-format on

class QualityFidelity : public testing::TestWithParam<FidelityCase> {};

TEST_P(QualityFidelity, DecodedNoiseStaysWithinTheCaseBound) {
  const FidelityCase& c = GetParam();
  const int channels = c.mode == 3 ? 1 : 2;
  EncodeConfig config;
  config.layer = c.layer;
  config.sample_rate = c.rate;
  config.mode = c.mode;
  config.bitrate = c.bitrate;
  config.filter_select = 0;  // no input filter: the decoded signal is the input's
  config.quality = 1;
  // The band measured: below the highest coded subband (the quality
  // coders may cut within it).
  Encoder probe;
  ASSERT_GT(encoder_init(probe, config, 0, 0, 0), 0);
  EncodeConfig effective;
  encoder_query_config(probe, effective);
  ASSERT_EQ(effective.quality, 1);
  const double top_hz = effective.bandwidth_hz - effective.sample_rate / 64.0;
  ASSERT_GT(top_hz, 1000.0);

  const std::vector<int16_t> pcm = test::music_like_input(c.rate, 0.5, channels, 0.5, 11);
  const test::DecodedStream d = test::decode_mpeg(test::encode_stream(config, pcm));
  ASSERT_TRUE(d.ok) << d.log;
  ASSERT_EQ(d.errors, 0) << d.log;
  ASSERT_EQ(d.channels, channels);
  ASSERT_EQ(d.rate, c.rate);
  const int32_t delay = c.layer == 3 ? LAYER3_DECODED_DELAY : LAYER12_DECODED_DELAY;
  const std::vector<double> noise =
      test::band_noise_db_per_channel(pcm, d.pcm, channels, delay, c.rate, top_hz);
  const double worst = *std::max_element(noise.begin(), noise.end());
  char row[80];
  std::snprintf(row, sizeof row, "{%d, %5d, %d, %3d, %5.1f}", c.layer, c.rate, c.mode, c.bitrate,
                worst);
  if (std::getenv("VELQA_PRINT_FIDELITY") != nullptr) std::printf("%s,\n", row);
  EXPECT_LE(worst, bound_db(c.noise_db))
      << "noise below " << top_hz << " Hz against the input; today's row: " << row;
}

INSTANTIATE_TEST_SUITE_P(Layer3, QualityFidelity, testing::ValuesIn(LAYER3_CASES), case_name);
INSTANTIATE_TEST_SUITE_P(Layer12, QualityFidelity, testing::ValuesIn(LAYER12_CASES), case_name);

}  // namespace
}  // namespace velqa
