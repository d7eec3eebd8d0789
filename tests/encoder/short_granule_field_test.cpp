// The Layer III quality coder's short granules at the limits of the stream:
// full-scale noise bursts after silence switch every burst to short blocks
// (each is an attack) and spend what the reservoir saved during the
// silence. At the highest bitrates a burst's short granule would take more
// bits for one channel than part2_3_length can say (4095), so the coder
// must code the granule a step coarser (dropping its top bands instead
// costs 8 dB of noise); at the lowest ones it must fit a short granule of
// full-scale noise into a few hundred bits. Either way every granule stays
// within its field and the frame's room (a frame that misses them would go
// out empty), and every burst decodes at its level.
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
#include "velqa/velqa.h"

namespace velqa {
namespace {

namespace vt = ::velqa::test;

struct FieldCase {
  int32_t rate;     // Hz
  int32_t mode;     // 0 stereo, 2 dual channel, 3 mono
  int32_t bitrate;  // kbit/s per channel (mono: the total)
  bool at_field;    // the bursts' short granules reach part2_3_length's limit
  double noise_db;  // today's noise against the input (worse channel), dB
};

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.rate << " Hz, mode " << c.mode << ", " << c.bitrate << " kbit/s"
      << (c.at_field ? ", at the field" : "") << ", noise " << c.noise_db << " dB";
}

// Bursts of full-scale uniform noise (independent per channel), a quarter
// of each period long, after silence.
constexpr size_t PERIOD = 2304;
constexpr size_t BURST = PERIOD / 4;

std::vector<int16_t> bursts(size_t frames, int channels) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> full(-32768, 32767);
  std::vector<int16_t> pcm(frames * static_cast<size_t>(channels), 0);
  for (size_t n = 0; n < frames; ++n) {
    if (n % PERIOD < PERIOD - BURST) continue;
    for (int c = 0; c < channels; ++c)
      pcm[n * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<int16_t>(full(rng));
  }
  return pcm;
}

std::string case_name(const testing::TestParamInfo<FieldCase>& info) {
  const char* modes[] = {"stereo", "joint", "dual", "mono"};
  std::string name = std::to_string(info.param.rate);
  name += std::string("_") + modes[info.param.mode] + "_" + std::to_string(info.param.bitrate);
  return name;
}

class ShortGranuleLimits : public testing::TestWithParam<FieldCase> {};

TEST_P(ShortGranuleLimits, BurstsFitTheirFieldsAndNoFrameIsDropped) {
  const FieldCase& c = GetParam();
  const int channels = c.mode == 3 ? 1 : 2;
  EncodeConfig config;
  config.sample_rate = c.rate;
  config.mode = c.mode;
  config.bitrate = c.bitrate;
  config.quality = 1;
  config.info_tag = 0;  // the coded frames alone: the stream checker reads every frame
  const size_t frames = 24 * PERIOD;
  const std::vector<int16_t> pcm = bursts(frames, channels);
  const std::vector<uint8_t> stream = vt::encode_stream(config, pcm);

  vt::Layer3CheckOptions options;
  options.allow_block_switching = true;
  options.expect_encoder_rules = false;  // the quality coder's own choices
  const vt::Layer3StreamReport report = vt::check_layer3_stream(stream, options);
  ASSERT_TRUE(report.ok) << vt::layer3_report_text(report);
  // Every burst is an attack: short granules, most of them.
  EXPECT_GE(report.block_type_granules[2], static_cast<int>(frames / PERIOD) * channels);

  // A frame that could not be sent goes out empty: no granule of it carries
  // a bit, though its block types stay. The short and stop granules hold
  // the bursts: every frame with one must carry bits.
  int largest = 0;  // of one channel of a short granule
  size_t empty_burst_frames = 0;
  for (const vt::Layer3FrameInfo& f : report.frames) {
    bool burst = false;
    for (int g = 0; g < f.granules; ++g)
      for (int ch = 0; ch < f.channels; ++ch)
        burst = burst || f.gr[static_cast<size_t>(g)][static_cast<size_t>(ch)].block_type >= 2;
    if (burst && f.part2_3_bits == 0) ++empty_burst_frames;
    for (int g = 0; g < f.granules; ++g)
      for (int ch = 0; ch < f.channels; ++ch) {
        const vt::Layer3GranuleSide& s = f.gr[static_cast<size_t>(g)][static_cast<size_t>(ch)];
        if (s.block_type == 2) largest = std::max(largest, s.part2_3_length);
      }
  }
  if (c.at_field) {
    // Within a few per cent of the 12-bit field: without coding those
    // granules coarser they would not fit.
    EXPECT_GT(largest, 3900);
  }
  EXPECT_EQ(empty_burst_frames, 0u);

  const vt::DecodedStream d = vt::decode_mpeg(stream);
  ASSERT_TRUE(d.ok) << d.log;
  ASSERT_EQ(d.errors, 0) << d.log;
  ASSERT_EQ(d.channels, channels);
  ASSERT_GE(d.samples_per_channel(), frames + LAYER3_DECODED_DELAY);
  // Each burst of each channel decodes at its level (an empty frame would
  // leave it silent). The low bitrates keep only the band below a few kHz of
  // the white noise: up to 11 dB less.
  double quietest_db = 0.0;
  for (size_t start = PERIOD - BURST; start + BURST <= frames; start += PERIOD) {
    for (int ch = 0; ch < channels; ++ch) {
      double in = 1.0, out = 1.0;
      for (size_t n = start; n < start + BURST; ++n) {
        const double x = pcm[n * channels + ch];
        const double y = d.pcm[(n + LAYER3_DECODED_DELAY) * channels + ch];
        in += x * x;
        out += y * y;
      }
      quietest_db = std::min(quietest_db, 10.0 * std::log10(out / in));
    }
  }
  EXPECT_GT(quietest_db, -12.0);
  // The noise where the coder codes (below its highest subband) stays near
  // today's: no band of a burst dropped to make it fit. Bound as the quality
  // matrices': 1 dB plus a tenth of the figure.
  Encoder probe;
  ASSERT_GT(encoder_init(probe, config, 0, 0, 0), 0);
  EncodeConfig effective;
  encoder_query_config(probe, effective);
  const double top_hz = effective.bandwidth_hz - effective.sample_rate / 64.0;
  const std::vector<double> noise =
      vt::band_noise_db_per_channel(pcm, d.pcm, channels, LAYER3_DECODED_DELAY, c.rate, top_hz);
  EXPECT_LE(*std::max_element(noise.begin(), noise.end()),
            c.noise_db + 1.0 + 0.1 * std::fabs(c.noise_db))
      << "below " << top_hz << " Hz";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(HighestAndLowestBitrates, ShortGranuleLimits, testing::Values(
    FieldCase{32000, 0, 160, true,  -23.0},
    FieldCase{48000, 0, 160, true,  -19.8},
    FieldCase{44100, 2, 160, false, -20.0},
    FieldCase{48000, 0,  16, false,  -3.7},
    FieldCase{48000, 3,  32, false,  -4.2},
    FieldCase{24000, 0,   8, false,  -1.4},
    FieldCase{16000, 3,   8, false,  -0.8}),
    case_name);
// clang-format on

}  // namespace
}  // namespace velqa
