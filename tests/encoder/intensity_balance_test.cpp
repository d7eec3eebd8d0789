// Intensity stereo keeps each side's level: a source placed off the centre
// (one channel a scaled copy of the other) decodes with the input's level
// difference in every coded band above the intensity bound, whichever side
// is the louder one. Measured on the decoded channels by windowed spectra,
// for both quality coders and the reference coder's joint stereo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/decoded_fidelity.h"
#include "support/encode_blocks.h"
#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"
#include "support/sfb_band_data.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

namespace vt = ::velqa::test;

struct BalanceCase {
  int32_t layer;
  int32_t rate;     // Hz
  int32_t bitrate;  // kbit/s per channel
  int32_t quality;
  double right_db;  // right channel against the left
  double tolerance_db;
  // Lowest frequency coded as intensity: the Layer III quality coder's
  // bound at this bitrate. 0: from the stream (the reference coder's
  // effective nsbstereo in Layer III, the frame headers' bound in Layers I
  // and II).
  double bound_hz = 0.0;
};

void PrintTo(const BalanceCase& c, std::ostream* os) {
  *os << (c.quality ? "quality" : "reference") << " Layer " << c.layer << ", " << c.rate << " Hz, "
      << c.bitrate << " kbit/s, right " << c.right_db << " dB";
}

// A broadband source: harmonics of two voices over noise that rises towards
// the high bands; the quieter channel the louder one scaled by right_db.
std::vector<int16_t> panned_source(int rate, double seconds, double right_db) {
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 1.0);
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double gain[2] = {std::pow(10.0, std::min(-right_db, 0.0) / 20.0),
                          std::pow(10.0, std::min(right_db, 0.0) / 20.0)};
  std::vector<int16_t> pcm(2 * frames);
  double last = 0.0;
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    double x = 0.0;
    for (const double f : {233.0, 311.0})
      for (int h = 1; h <= 12 && f * h < 0.45 * rate; ++h)
        x += 1800.0 / h * std::sin(2 * M_PI * f * h * t + h);
    const double white = noise(rng);
    x += 2500.0 * (white - 0.8 * last);
    last = white;
    for (int c = 0; c < 2; ++c)
      pcm[2 * n + static_cast<size_t>(c)] =
          static_cast<int16_t>(std::lround(std::clamp(gain[c] * x, -32768.0, 32767.0)));
  }
  return pcm;
}

// The highest intensity bound of the joint frames of a Layer I or II
// stream, in subbands (0 without joint frames).
int highest_layer12_bound(const std::vector<uint8_t>& stream) {
  int highest = 0;
  for (size_t off = 0; off + 4 <= stream.size();) {
    vt::FrameHeader h;
    if (!vt::parse_frame_header(&stream[off], h)) {
      ADD_FAILURE() << "no frame header at " << off;
      break;
    }
    if (h.mode == 1) highest = std::max(highest, 4 * (h.mode_extension + 1));
    const size_t bytes = vt::header_frame_bytes(h);
    if (bytes == 0) {
      ADD_FAILURE() << "not a standard frame at " << off;
      break;
    }
    off += bytes;
  }
  return highest;
}

class IntensityBalance : public testing::TestWithParam<BalanceCase> {};

TEST_P(IntensityBalance, BandsAboveTheBoundKeepTheLevelDifference) {
  const BalanceCase& c = GetParam();
  EncodeConfig config;
  config.layer = c.layer;
  config.sample_rate = c.rate;
  config.mode = 1;
  config.bitrate = c.bitrate;
  config.quality = c.quality;
  config.info_tag = 0;  // the coded frames alone: the stream checker reads every frame
  Encoder probe;
  ASSERT_GT(encoder_init(probe, config, 0, 0, 0), 0);
  EncodeConfig effective;
  encoder_query_config(probe, effective);
  const double top_hz = effective.bandwidth_hz - effective.sample_rate / 64.0;

  const std::vector<int16_t> pcm = panned_source(c.rate, 1.0, c.right_db);
  const std::vector<uint8_t> stream = vt::encode_stream(config, pcm);
  double bound_hz = c.bound_hz;
  if (c.layer == 3) {
    vt::Layer3CheckOptions options;
    options.expect_encoder_rules = false;
    options.allow_block_switching = c.quality != 0;
    const vt::Layer3StreamReport report = vt::check_layer3_stream(stream, options);
    ASSERT_TRUE(report.ok) << vt::layer3_report_text(report);
    EXPECT_GT(report.intensity_frames, static_cast<int>(report.frames.size()) / 2);
    if (c.quality == 0) bound_hz = effective.nsbstereo * c.rate / 64.0;
  } else {
    const int subbands = highest_layer12_bound(stream);
    ASSERT_GT(subbands, 0) << "no joint frame";
    bound_hz = subbands * c.rate / 64.0;
  }
  ASSERT_GT(bound_hz, 0.0);
  const vt::DecodedStream d = vt::decode_mpeg(stream);
  ASSERT_TRUE(d.ok) << d.log;
  ASSERT_EQ(d.channels, 2);

  // Layer III codes intensity from the first scalefactor band at or above
  // the bound.
  if (c.layer == 3) {
    const std::vector<int> sfb = vt::sfb_band_rows("long")[c.rate];
    ASSERT_FALSE(sfb.empty()) << "sfb_bands.csv not found under " VELQA_TEST_DATA_DIR;
    const auto edge = std::find_if(sfb.begin(), sfb.end(),
                                   [&](int line) { return line * c.rate / 1152.0 >= bound_hz; });
    ASSERT_NE(edge, sfb.end());
    bound_hz = *edge * c.rate / 1152.0;
  }
  // Bands of a sixth of an octave from the bound up to the highest coded
  // subband; a band the coder leaves out (silent on both sides) says nothing.
  std::vector<double> edges;
  for (double hz = bound_hz; hz < top_hz / 1.06; hz *= 1.12) edges.push_back(hz);
  edges.push_back(top_hz);
  ASSERT_GE(edges.size(), 3u) << "no band above the bound " << bound_hz << " Hz";
  const size_t from = 4096;
  const int louder = c.right_db > 0 ? 1 : 0;
  const std::vector<double> source =
      vt::band_energies(vt::channel_samples(pcm, 2, louder), c.rate, from, edges);
  const std::vector<double> left =
      vt::band_energies(vt::channel_samples(d.pcm, 2, 0), c.rate, from, edges);
  const std::vector<double> right =
      vt::band_energies(vt::channel_samples(d.pcm, 2, 1), c.rate, from, edges);
  int measured = 0;
  for (size_t b = 0; b + 1 < edges.size(); ++b) {
    const double decoded = louder == 1 ? right[b] : left[b];
    if (decoded < 0.1 * source[b]) continue;
    ++measured;
    EXPECT_NEAR(10.0 * std::log10(right[b] / left[b]), c.right_db, c.tolerance_db)
        << edges[b] << " to " << edges[b + 1] << " Hz (bound " << bound_hz << " Hz)";
  }
  EXPECT_GE(measured, 2) << "bands above " << bound_hz << " Hz";
}

// A source on the left alone stays there at the MPEG-2 rates, where a
// position reaches only 9 dB: its frames are coded left/right, and the
// decoded right channel holds nothing above the intensity bound either.
TEST(IntensityBalance, HardLeftSourceStaysLeftAtTheMpeg2Rates) {
  for (const int32_t rate : {22050, 24000}) {
    EncodeConfig config;
    config.layer = 3;
    config.sample_rate = rate;
    config.mode = 1;
    config.bitrate = 24;
    config.quality = 1;
    config.info_tag = 0;
    const std::vector<int16_t> pcm = panned_source(rate, 1.0, -200.0);
    const vt::DecodedStream d = vt::decode_mpeg(vt::encode_stream(config, pcm));
    ASSERT_TRUE(d.ok) << d.log;
    ASSERT_EQ(d.channels, 2);
    const std::vector<double> edges = {500.0, 2000.0, 5500.0, 7000.0};
    const std::vector<double> left =
        vt::band_energies(vt::channel_samples(d.pcm, 2, 0), rate, 4096, edges);
    const std::vector<double> right =
        vt::band_energies(vt::channel_samples(d.pcm, 2, 1), rate, 4096, edges);
    for (size_t b = 0; b + 1 < edges.size(); ++b) {
      ASSERT_GT(left[b], 0.0) << rate << " Hz, " << edges[b] << " Hz";
      EXPECT_LT(right[b], 1e-4 * left[b]) << rate << " Hz, " << edges[b] << " to " << edges[b + 1];
    }
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(JointStereo, IntensityBalance, testing::Values(
    // The Layer III quality coder: positions in steps of 15 degrees, so the
    // sources sit at levels they can carry (tan 15 and 30 degrees).
    BalanceCase{3, 44100, 32, 1, -11.44, 1.0,  7000},
    BalanceCase{3, 44100, 32, 1,   4.77, 1.0,  7000},
    BalanceCase{3, 32000, 32, 1,  -4.77, 1.0,  7000},
    BalanceCase{3, 44100, 40, 1,  11.44, 1.0,  9000},
    BalanceCase{3, 48000, 48, 1,  -4.77, 1.0, 11000},
    // At the MPEG-2 rates: positions in steps of 3 dB, up to 9 dB.
    BalanceCase{3, 22050, 24, 1,  -6.0,  1.0,  5500},
    BalanceCase{3, 24000, 24, 1,   6.0,  1.0,  5500},
    BalanceCase{3, 22050, 24, 1,   3.0,  1.0,  5500},
    // The reference coder's joint stereo.
    BalanceCase{3, 44100, 32, 0, -11.44, 1.0},
    BalanceCase{3, 48000, 56, 0,   4.77, 1.0},
    BalanceCase{3, 22050, 32, 0,   6.0,  1.0},
    // Layers I and II: a scalefactor per side, in 2 dB steps.
    BalanceCase{2, 44100, 48, 1,  -9.0,  1.5},
    BalanceCase{2, 48000, 64, 1,   4.0,  1.5},
    BalanceCase{2, 22050, 32, 1,   6.0,  1.5},
    BalanceCase{1, 44100, 64, 1,  -9.0,  1.5},
    BalanceCase{1, 32000, 96, 1,   6.0,  1.5},
    BalanceCase{2, 44100, 48, 0,   6.0,  2.0},  // measured 1.1 to 1.6 dB narrower
    BalanceCase{1, 48000, 64, 0,  -6.0,  1.5}),
    [](const testing::TestParamInfo<BalanceCase>& info) {
      const BalanceCase& c = info.param;
      std::string name = c.quality ? "quality_L" : "reference_L";
      name += std::to_string(c.layer) + "_" + std::to_string(c.rate) + "_" +
              std::to_string(c.bitrate) + (c.right_db < 0 ? "_left_louder_by_" : "_right_louder_by_") +
              std::to_string(static_cast<int>(std::lround(std::fabs(c.right_db))));
      return name;
    });
// clang-format on

}  // namespace
}  // namespace velqa
