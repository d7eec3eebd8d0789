// Layer III set-up arithmetic: bitrate defaults, frame geometry, band limit
// and stereo region.
#include "layer3/layer3_setup.h"

#include <gtest/gtest.h>

#include <ostream>

namespace velqa::layer3 {
namespace {

// `bitrate` is per channel, with -1 asking for the default; `mode` is 0 stereo, 1 joint, 2 dual, 3
// mono. Fields not set here keep the EncodeConfig defaults, so tests change them afterwards.
EncodeConfig make_config(int32_t rate, int32_t mode, int32_t bitrate) {
  EncodeConfig c;
  c.sample_rate = rate;
  c.mode = mode;
  c.bitrate = bitrate;
  return c;
}

// A failed geometry is reported but does not stop the test, so later checks still read `s`.
// `params` is dropped here; tests that need it or expect a rejection call layer3_geometry
// themselves.
Layer3Setup geometry(const EncodeConfig& c) {
  common::StreamParams params;
  Layer3Setup s;
  EXPECT_TRUE(layer3_geometry(c, params, s));
  return s;
}

// The first line of fields is the input, the second the expected result; a padding_remainder of -1
// leaves that value unchecked.
struct GeometryCase {
  int32_t rate, mode, bitrate;
  int32_t frame_bytes, padding_remainder, side_info_bytes, main_slot_bytes, mean_granule_bits;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in GeometryCase's namespace.
void PrintTo(const GeometryCase& g, std::ostream* os) {
  *os << g.rate << " Hz, mode " << g.mode << ", " << g.bitrate << " kbit/s";
}

class FrameGeometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(FrameGeometry, MatchesTheFrameArithmetic) {
  const GeometryCase& g = GetParam();
  const Layer3Setup s = geometry(make_config(g.rate, g.mode, g.bitrate));
  // Whole bytes of 144 x total bitrate / rate at the MPEG-1 rates, 72 x at the MPEG-2 rates: 144 x
  // 128000 / 44100 gives 417, and 18432000 - 417 x 44100 = 42300 is the padding remainder.
  EXPECT_EQ(s.frame_bytes, g.frame_bytes);
  if (g.padding_remainder >= 0) {
    EXPECT_EQ(s.padding_remainder, g.padding_remainder);
  }
  EXPECT_EQ(s.side_info_bytes, g.side_info_bytes);
  // What is left after the 4-byte header and the side information: 417 - 4 - 32 = 381.
  EXPECT_EQ(s.main_slot_bytes, g.main_slot_bytes);
  // Main slot bits split over granules and channels, less 74: 8 x 381 / (2 x 2) - 74 = 688; the
  // one-granule mono frame at 22050 Hz gives 8 x 91 - 74 = 654.
  EXPECT_EQ(s.mean_granule_bits, g.mean_granule_bits);
  // A call takes 1152 16-bit samples per channel, at the MPEG-2 rates too, where a frame covers
  // only 576.
  EXPECT_EQ(s.need, g.mode == 3 ? 2304 : 4608);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FrameGeometry,
    testing::Values(GeometryCase{44100, 0, 64, 417, 42300, 32, 381, 688},
                    GeometryCase{44100, 3, 64, 208, -1, 17, 187, 674},
                    GeometryCase{22050, 3, 32, 104, -1, 9, 91, 654},
                    GeometryCase{16000, 3, 8, 36, -1, 9, 23, 110},
                    // MPEG-2 two channels: 17 bytes of side information, one granule.
                    GeometryCase{24000, 0, 80, 480, 0, 17, 459, 1762},
                    // Free format at 100 kbit/s (50 per channel is not a listed total).
                    GeometryCase{44100, 1, 50, 326, -1, 32, 290, 506}));

struct BitrateCase {
  int32_t rate, mode, requested, per_channel;
};

TEST(Layer3Setup, DefaultAndMinimumBitrates) {
  // A request of -1 takes the default; one that is too small rises to the minimum for its rate,
  // such as 10 to 24 at 44100 Hz.
  const BitrateCase cases[] = {
      {44100, 0, -1, 56}, {44100, 1, -1, 56},   {44100, 2, -1, 56}, {44100, 3, -1, 56},
      {48000, 1, -1, 56}, {32000, 3, -1, 56},   {22050, 3, -1, 32}, {22050, 0, -1, 28},
      {16000, 1, -1, 28}, {44100, 1, 10, 24},   {32000, 1, 10, 16}, {22050, 1, 10, 12},
      {16000, 3, 2, 8},   {44100, 1, 160, 160},
  };
  for (const BitrateCase& b : cases) {
    const Layer3Setup s = geometry(make_config(b.rate, b.mode, b.requested));
    EXPECT_EQ(s.channel_bitrate, b.per_channel) << b.rate << " Hz mode " << b.mode;
    EXPECT_EQ(s.total_bitrate, b.mode == 3 ? b.per_channel : 2 * b.per_channel);
  }
}

TEST(Layer3Setup, DefaultBandwidthAndBandLimit) {
  struct Case {
    int32_t rate, mode, total, hz, subbands;
  } cases[] = {
      {44100, 0, 112, 15881, 23},
      // 34 subbands, limited to the 24 below band 21.
      {44100, 1, 112, 23321, 24},
      {44100, 3, 56, 13125, 19},
      {22050, 3, 32, 7248, 21},
      {22050, 1, 56, 9237, 27},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_bandwidth(c.rate, c.total, c.mode), c.hz) << c.rate << " " << c.mode;
    // default_bandwidth takes the total bitrate but make_config wants it per channel, hence the
    // halving for two channels.
    const int32_t per_channel = c.mode == 3 ? c.total : c.total / 2;
    const Layer3Setup s = geometry(make_config(c.rate, c.mode, per_channel));
    // Before any cap, the limit is the bandwidth over the subband width of rate / 64, to the
    // nearest whole number: 9237 / 344.5 = 26.8 gives 27.
    EXPECT_EQ(s.band_limit, c.subbands) << c.rate << " " << c.mode;
  }
  // Above 42.7 kbit/s per channel (after the mode factor) the MPEG-2 rates stop at 11000 Hz.
  EXPECT_EQ(default_bandwidth(24000, 160, 3), 11000);
  EXPECT_EQ(default_bandwidth(16000, 64, 2), 203 * 32 + 752);
}

TEST(Layer3Setup, ExplicitBandwidthAndSubbandLimit) {
  EncodeConfig c = make_config(32000, 0, 64);
  c.bandwidth_hz = 0;  // inside 0..23999: taken as given, at least 1000 Hz
  Layer3Setup s = geometry(c);
  // A subband is 500 Hz wide at 32000 Hz, so the 1000 Hz floor gives 2 subbands of 18 lines each.
  EXPECT_EQ(s.band_limit, 2);
  EXPECT_EQ(s.coded_lines, 36);
  EncodeConfig mono = make_config(32000, 3, 32);
  mono.bandwidth_hz = 24000;  // the front end's default: automatic, 7500 Hz
  EXPECT_EQ(geometry(mono).band_limit, 15);
  mono.bandwidth_hz = -1;
  EXPECT_EQ(geometry(mono).band_limit, 15);
  // Still an explicit value, unlike 24000: it spans 48 subbands and is cut to 30.
  mono.bandwidth_hz = 23999;
  EXPECT_EQ(geometry(mono).band_limit, 30);
  c.bandwidth_hz = 16000;
  c.max_subbands = 12;
  EXPECT_EQ(geometry(c).band_limit, 12);
  c.max_subbands = 0;  // below 1 means 30
  EXPECT_EQ(geometry(c).band_limit, 30);
}

TEST(Layer3Setup, JointStereoBound) {
  EncodeConfig c = make_config(44100, 1, 64);
  EXPECT_EQ(geometry(c).joint_bound, 4);  // default at the MPEG-1 rates
  c.nsbstereo = 5;
  EXPECT_EQ(geometry(c).joint_bound, 5);
  EXPECT_EQ(geometry(c).stereo_lines, 90);
  c.nsbstereo = 40;  // 30, then the 24 subbands below band 21
  EXPECT_EQ(geometry(c).joint_bound, 24);
  // Too low a bound is raised, here from 2 to 3.
  c.nsbstereo = 2;
  EXPECT_EQ(geometry(c).joint_bound, 3);
  c.nsbstereo = 12;  // a multiple of 4 that is also a mode extension
  EXPECT_EQ(geometry(c).joint_bound, 12);

  EncodeConfig lsf = make_config(22050, 1, 32);
  EXPECT_EQ(geometry(lsf).joint_bound, 8);  // default at the MPEG-2 rates
  lsf.bitrate = 12;                         // below 16 per channel: 4
  EXPECT_EQ(geometry(lsf).joint_bound, 4);
  lsf.nsbstereo = 6;  // unless given
  EXPECT_EQ(geometry(lsf).joint_bound, 6);

  // Outside joint stereo every channel codes all lines.
  const Layer3Setup stereo = geometry(make_config(44100, 0, 64));
  EXPECT_EQ(stereo.stereo_lines, stereo.coded_lines);
  EXPECT_EQ(stereo.joint_on, 0);
  EXPECT_EQ(stereo.intensity_on, 0);
}

TEST(Layer3Setup, StereoBlendLinesAreLimited) {
  EncodeConfig c = make_config(22050, 1, 32);
  c.stereo_blend_lines = -5;
  EXPECT_EQ(geometry(c).stereo_blend_lines, 0);
  c.stereo_blend_lines = 300;
  EXPECT_EQ(geometry(c).stereo_blend_lines, 288);
  c.stereo_blend_lines = 100;
  EXPECT_EQ(geometry(c).stereo_blend_lines, 100);
}

TEST(Layer3Setup, CodedLinesStopAtBand21) {
  EncodeConfig c = make_config(44100, 0, 160);
  const Layer3Setup s = geometry(c);
  EXPECT_EQ(s.table_subbands, 24);
  EXPECT_EQ(s.band_limit, 24);
  EXPECT_EQ(s.coded_lines, 418);  // not 432
  EXPECT_EQ(s.sfb21_start, 418);
  // (band 21 start + 17) / 18: 24000 Hz (540) gives 30.
  const int32_t table_subbands[] = {29, 30, 29, 24, 22, 31};
  // Paired by index with table_subbands, so both lists must keep the same order.
  const int32_t rates[] = {22050, 24000, 16000, 44100, 48000, 32000};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(geometry(make_config(rates[i], 0, 64)).table_subbands, table_subbands[i]) << rates[i];
}

TEST(Layer3Setup, DefaultRunGeometry) {
  const EncodeConfig c;  // the front end's defaults: joint stereo, 44100 Hz, automatic bitrate
  common::StreamParams params;
  Layer3Setup s;
  ASSERT_TRUE(layer3_geometry(c, params, s));
  EXPECT_EQ(s.total_bitrate, 112);
  EXPECT_EQ(params.bitrate_index, 8);
  EXPECT_EQ(params.mode_extension, 0);
  // 144 x 112000 / 44100 = 365.7, rounded down; a padded frame is one byte longer.
  EXPECT_EQ(s.frame_bytes, 365);
  EXPECT_EQ(s.side_info_bytes, 32);
  EXPECT_EQ(s.band_limit, 24);
  EXPECT_EQ(s.coded_lines, 418);
  EXPECT_EQ(s.joint_bound, 4);
  EXPECT_EQ(s.stereo_lines, 72);
  EXPECT_EQ(s.psy_lines, 206);
  EXPECT_EQ(s.need, 4608);
  // Header template: MPEG-1 Layer III, no CRC, 112 kbit/s, 44100 Hz, joint stereo.
  EXPECT_EQ(s.header[0], 0xFF);
  EXPECT_EQ(s.header[1], 0xFB);
  EXPECT_EQ(s.header[2], 0x80);
  // The mask keeps only the two mode bits, 01 for joint stereo, and leaves the mode extension
  // below them unchecked.
  EXPECT_EQ(s.header[3] & 0xC0, 0x40);
}

TEST(Layer3Setup, RejectsOtherLayers) {
  EncodeConfig c = make_config(44100, 1, 64);
  // Other tests accept this same configuration, so the layer alone causes the rejection.
  c.layer = 2;
  common::StreamParams params;
  Layer3Setup s;
  EXPECT_FALSE(layer3_geometry(c, params, s));
}

}  // namespace
}  // namespace velqa::layer3
