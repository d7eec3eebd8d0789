// The bitrate report: for every Layer, coded rate, mode and request it names
// the stream's real total and whether the header can name it; the standard
// totals it advises for a free-format stream are ones a request really gives
// (after the Layer's minimum and the frame-room raise), the nearest on each
// side; and every standard total from the Layer's minimum up is reachable.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct ReachCase {
  int32_t layer;
  int32_t rate;  // a coded rate: the input is coded unchanged
};
void PrintTo(const ReachCase& c, std::ostream* os) {
  *os << "Layer " << c.layer << " " << c.rate << " Hz";
}

std::vector<ReachCase> reach_cases() {
  std::vector<ReachCase> cases;
  for (int32_t layer : {1, 2, 3})
    for (int32_t rate : {16000, 22050, 24000, 32000, 44100, 48000}) cases.push_back({layer, rate});
  return cases;
}

bool mpeg1(int32_t rate) { return rate >= 32000; }

// The totals a header can name, from the test's own header table; MPEG-1
// Layer II does not allow 32..56 and 80 kbit/s with two channels, nor more
// than 192 kbit/s in mono.
std::set<int32_t> standard_totals(int32_t layer, int32_t rate, int32_t mode) {
  std::set<int32_t> totals;
  test::FrameHeader h;
  h.layer = layer;
  h.id = mpeg1(rate) ? 1 : 0;
  for (h.bitrate_index = 1; h.bitrate_index <= 14; ++h.bitrate_index) {
    const int32_t kbps = test::header_kbps(h);
    if (layer == 2 && h.id == 1) {
      if (mode != 3 && (kbps < 64 || kbps == 80)) continue;
      if (mode == 3 && kbps > 192) continue;
    }
    totals.insert(kbps);
  }
  return totals;
}

// The lowest total of each Layer and coded rate, as the README and the
// manual page list them: the per-channel minimum (Layer I 32/16, Layer II
// 8/4, Layer III 24 above 32 kHz, 16 above 24 kHz, 12 above 16 kHz, else 8),
// doubled with two channels; MPEG-1 Layer II mono at 48 kHz needs 9 for a
// frame with room for one sample.
int32_t documented_lowest_total(int32_t layer, int32_t rate, int32_t mode) {
  int32_t channel = 0;
  if (layer == 1) channel = mpeg1(rate) ? 32 : 16;
  if (layer == 2) channel = mpeg1(rate) ? (rate == 48000 && mode == 3 ? 9 : 8) : 4;
  if (layer == 3) channel = rate > 32000 ? 24 : rate > 24000 ? 16 : rate > 16000 ? 12 : 8;
  return mode == 3 ? channel : 2 * channel;
}

// Layer I MPEG-1 mono tops out at 448 kbit/s: every request above gives
// what 448 gives.
constexpr int32_t TOP_REQUEST = 460;

EncodeConfig config_for(const ReachCase& c, int32_t mode, int32_t request) {
  EncodeConfig config;
  config.layer = c.layer;
  config.sample_rate = c.rate;
  config.mode = mode;
  config.bitrate = request;
  return config;
}

BitrateReport report_for(const EncodeConfig& config, int32_t* effective_total = nullptr) {
  Encoder encoder;
  EXPECT_GT(encoder_init(encoder, config, 0, 0, 0), 0);
  BitrateReport report;
  encoder_query_bitrate(encoder, report);
  if (effective_total != nullptr) {
    EncodeConfig effective;
    encoder_query_config(encoder, effective);
    *effective_total = config.mode == 3 ? effective.bitrate : 2 * effective.bitrate;
  }
  return report;
}

class BitrateReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(BitrateReach, AdviceGivesTheNearestStandardStreamsAndEveryStandardTotalIsReachable) {
  const ReachCase& c = GetParam();
  for (int32_t mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    const std::set<int32_t> standard = standard_totals(c.layer, c.rate, mode);
    std::map<int32_t, BitrateReport> by_request;
    std::set<int32_t> reached;
    for (int32_t request = 1; request <= TOP_REQUEST; ++request) {
      int32_t effective_total = 0;
      const BitrateReport r = report_for(config_for(c, mode, request), &effective_total);
      ASSERT_EQ(r.total_bitrate, effective_total) << "-B" << request;
      ASSERT_EQ(r.free_format, standard.count(r.total_bitrate) ? 0 : 1) << "-B" << request;
      ASSERT_EQ(r.lowest_total, documented_lowest_total(c.layer, c.rate, mode));
      by_request[request] = r;
      reached.insert(r.total_bitrate);
    }
    // Every standard total from the Layer's minimum up, and none below it.
    const int32_t lowest = documented_lowest_total(c.layer, c.rate, mode);
    for (int32_t total : standard) {
      EXPECT_EQ(reached.count(total) == 1, total >= lowest) << total << " kbit/s";
    }
    EXPECT_EQ(*reached.begin(), lowest);
    EXPECT_EQ(*reached.rbegin(), by_request[TOP_REQUEST].highest_total);

    for (const auto& [request, r] : by_request) {
      if (r.free_format == 0) continue;
      SCOPED_TRACE(::testing::Message() << "-B" << request << ": " << r.total_bitrate);
      ASSERT_TRUE(r.lower_total != 0 || r.upper_total != 0);
      // The advice is the nearest reachable standard total on each side.
      int32_t nearest_below = 0;
      int32_t nearest_above = 0;
      for (int32_t total : reached) {
        if (!standard.count(total)) continue;
        if (total < r.total_bitrate) nearest_below = total;
        if (total > r.total_bitrate && nearest_above == 0) nearest_above = total;
      }
      EXPECT_EQ(r.lower_total, nearest_below);
      EXPECT_EQ(r.upper_total, nearest_above);
      // Following it gives a standard stream of exactly that total.
      for (const auto& [total, advised] :
           {std::pair{r.lower_total, r.lower_request}, std::pair{r.upper_total, r.upper_request}}) {
        if (total == 0) {
          EXPECT_EQ(advised, 0);
          continue;
        }
        ASSERT_GE(advised, 1);
        ASSERT_LE(advised, TOP_REQUEST);
        const BitrateReport followed = by_request[advised];
        EXPECT_EQ(followed.free_format, 0) << "-B" << advised;
        EXPECT_EQ(followed.total_bitrate, total) << "-B" << advised;
        // The request a user would work out from the total, where it works.
        const int32_t implied = mode == 3 ? total : total / 2;
        if (by_request[implied].total_bitrate == total) {
          EXPECT_EQ(advised, implied);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLayerAndRate, BitrateReach, ::testing::ValuesIn(reach_cases()),
                         [](const ::testing::TestParamInfo<ReachCase>& info) {
                           return "layer" + std::to_string(info.param.layer) + "_" +
                                  std::to_string(info.param.rate);
                         });

// The streams the advice leads to carry the advised bitrate in every frame
// header, and libmpg123 reads them.
TEST(BitrateReport, AdvisedStreamsAreStandardInTheirHeaders) {
  struct Target {
    ReachCase c;
    int32_t mode;
    int32_t request;
    int32_t total;
    bool operator<(const Target& o) const {
      return std::tie(c.layer, c.rate, mode, request) <
             std::tie(o.c.layer, o.c.rate, o.mode, o.request);
    }
  };
  std::set<Target> targets;
  for (const ReachCase& c : reach_cases()) {
    for (int32_t mode : {0, 3}) {
      for (int32_t request = 1; request <= TOP_REQUEST; request += 1) {
        const BitrateReport r = report_for(config_for(c, mode, request));
        if (r.free_format == 0) continue;
        if (r.lower_total != 0) targets.insert({c, mode, r.lower_request, r.lower_total});
        if (r.upper_total != 0) targets.insert({c, mode, r.upper_request, r.upper_total});
      }
    }
  }
  ASSERT_GT(targets.size(), 100u);
  for (const Target& t : targets) {
    SCOPED_TRACE(::testing::Message() << "Layer " << t.c.layer << " " << t.c.rate << " Hz mode "
                                      << t.mode << " -B" << t.request);
    Encoder encoder;
    const int32_t need = encoder_init(encoder, config_for(t.c, t.mode, t.request), 0, 0, 0);
    ASSERT_GT(need, 0);
    const int32_t channels = t.mode == 3 ? 1 : 2;
    const std::vector<uint8_t> pcm =
        test::pcm_bytes(test::sine(440, 6000, t.c.rate, 4 * 1152, channels));
    const std::vector<uint8_t> stream = test::encode_to_end(encoder, need, pcm);
    size_t frames = 0;
    for (size_t pos = 0; pos + 4 <= stream.size();) {
      test::FrameHeader h;
      ASSERT_TRUE(test::parse_frame_header(stream.data() + pos, h)) << "at byte " << pos;
      ASSERT_NE(h.bitrate_index, 0);
      ASSERT_EQ(test::header_kbps(h), t.total);
      ASSERT_EQ(test::header_sample_rate(h), t.c.rate);
      pos += test::header_frame_bytes(h);
      ++frames;
    }
    EXPECT_GT(frames, 0u);
    const test::DecodedStream d = test::decode_mpeg(stream);
    EXPECT_TRUE(d.ok) << d.log;
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.channels, channels);
  }
}

TEST(BitrateReport, NamesTheIssueCasesAndIsEmptyWithoutAStream) {
  struct Case {
    int32_t layer, rate, mode, request;
    BitrateReport expected;
  };
  // total, free, lower, lower -B, upper, upper -B, lowest, highest
  const Case cases[] = {
      // Layer III mono at 22.05 kHz: -B8 is raised to 12, free format; 8 is
      // below the minimum, so only 16 is named.
      {3, 22050, 3, 8, {12, 1, 0, 0, 16, 16, 12, 160}},
      {3, 24000, 3, 8, {12, 1, 0, 0, 16, 16, 12, 160}},
      // Layer III stereo at 44.1 kHz: -B16 is raised to 24 per channel.
      {3, 44100, 0, 16, {48, 0, 0, 0, 56, 28, 48, 320}},
      // Layer III mono at 32..48 kHz, -B16..-B23: free format below 32.
      {3, 48000, 3, 16, {24, 1, 0, 0, 32, 32, 24, 320}},
      {3, 44100, 3, 23, {24, 1, 0, 0, 32, 32, 24, 320}},
      {3, 32000, 3, 23, {23, 1, 0, 0, 32, 32, 16, 320}},
      // Layer I MPEG-1 stereo -B16 is raised to 32 per channel: 64.
      {1, 44100, 1, 16, {64, 0, 0, 0, 96, 48, 64, 448}},
      // Between two standard totals.
      {3, 44100, 1, 100, {200, 1, 192, 96, 224, 112, 48, 320}},
      // MPEG-1 Layer II mono above 192: only the lower side.
      {2, 48000, 3, 200, {200, 1, 192, 192, 0, 0, 9, 384}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "Layer " << c.layer << " " << c.rate << " Hz mode "
                                      << c.mode << " -B" << c.request);
    const BitrateReport r = report_for(config_for({c.layer, c.rate}, c.mode, c.request));
    const BitrateReport& e = c.expected;
    EXPECT_EQ(r.total_bitrate, e.total_bitrate);
    EXPECT_EQ(r.free_format, e.free_format);
    EXPECT_EQ(r.lower_total, e.lower_total);
    EXPECT_EQ(r.lower_request, e.lower_request);
    EXPECT_EQ(r.upper_total, e.upper_total);
    EXPECT_EQ(r.upper_request, e.upper_request);
    EXPECT_EQ(r.lowest_total, e.lowest_total);
    EXPECT_EQ(r.highest_total, e.highest_total);
  }

  // Converted input and a downmix: the report is the coded stream's.
  EncodeConfig downmix = config_for({3, 44100}, 0, 8);
  Encoder encoder;
  ASSERT_GT(encoder_init(encoder, downmix, 0, 2, 1), 0);  // 22050 Hz mono
  BitrateReport r;
  encoder_query_bitrate(encoder, r);
  EXPECT_EQ(r.total_bitrate, 12);
  EXPECT_EQ(r.upper_request, 16);

  Encoder none;
  r.total_bitrate = 5;
  encoder_query_bitrate(none, r);
  EXPECT_EQ(r.total_bitrate, 0);
  EXPECT_EQ(r.highest_total, 0);
  EncodeConfig bad = config_for({3, 44100}, 0, 8);
  bad.sample_rate = 100;
  ASSERT_EQ(encoder_init(encoder, bad, 0, 0, 0), 0);
  r.total_bitrate = 5;
  encoder_query_bitrate(encoder, r);
  EXPECT_EQ(r.total_bitrate, 0);
}

}  // namespace
}  // namespace velqa
