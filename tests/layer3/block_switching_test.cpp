// Block switching stages: the window sequence rules, the attack detector on
// clicks, bursts and steady signals, the start/short/stop transforms against
// their definitions, short-block band tables, line order, scalefactor
// layouts and the Huffman layout of switched granules.
#include "layer3/quality/block_switching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "layer3/bitstream.h"
#include "layer3/huffman.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/quality/switched_granule.h"
#include "support/sfb_band_data.h"

namespace velqa::layer3 {
namespace {

constexpr double PI = std::numbers::pi;

// --- Window sequence ---

// Runs the sequence over look-ahead findings and returns the block types.
std::vector<int32_t> run_sequence(const std::vector<bool>& attacks) {
  WindowSequence s;
  std::vector<int32_t> types;
  for (bool a : attacks) types.push_back(next_block_type(s, a));
  return types;
}

bool sequence_is_valid(const std::vector<int32_t>& t) {
  int32_t prev = kNormalBlock;
  for (int32_t type : t) {
    if (type == kShortBlock && prev != kStartBlock && prev != kShortBlock) return false;
    if (prev == kStartBlock && type != kShortBlock) return false;
    if (prev == kShortBlock && type != kShortBlock && type != kStopBlock) return false;
    if (type == kStopBlock && prev != kShortBlock) return false;
    prev = type;
  }
  return true;
}

TEST(WindowSequence, StartBeforeShortStopAfter) {
  struct Case {
    std::vector<bool> attacks;
    std::vector<int32_t> types;
  };
  const Case cases[] = {
      {{false, false, false}, {0, 0, 0}},
      {{true, false, false, false}, {1, 2, 3, 0}},           // one attack ahead
      {{true, true, false, false}, {1, 2, 2, 3}},            // two in a row
      {{true, false, true, false, false}, {1, 2, 2, 2, 3}},  // short blocks bridge the gap
      {{false, true, false, false, true, false, false}, {0, 1, 2, 3, 1, 2, 3}},  // stop, start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_sequence(c.attacks), c.types);
  }
}

TEST(WindowSequence, RandomAttacksAlwaysGiveAValidSequence) {
  std::mt19937 rng(7);
  std::bernoulli_distribution attack(0.3);
  std::vector<bool> attacks(2000);
  for (size_t i = 0; i < attacks.size(); ++i) attacks[i] = attack(rng);
  const std::vector<int32_t> types = run_sequence(attacks);
  EXPECT_TRUE(sequence_is_valid(types));
  // Every attack ahead makes the next granule short.
  for (size_t i = 0; i + 1 < attacks.size(); ++i) {
    if (attacks[i]) {
      EXPECT_EQ(types[i + 1], kShortBlock) << i;
    }
  }
}

// --- Attack detector ---

// Runs the detector over a mono signal as the coder does: calls of 1152
// samples (newest first in a 1920-sample buffer), two decisions per call.
// Returns the number of decisions from sample `from` on that found an attack.
int count_attacks(const std::vector<double>& x, size_t from = 0) {
  AttackDetector d;
  input::ChannelBuffer buffer{};
  int found = 0;
  for (size_t at = 0; at + 1152 <= x.size(); at += 1152) {
    std::copy_backward(buffer.begin(), buffer.end() - 1152, buffer.end());
    for (size_t i = 0; i < 1152; ++i) buffer[1151 - i] = static_cast<float>(x[at + i]);
    for (const auto& seg : ATTACK_SEGMENTS) {
      const bool attack = detect_attack(d, buffer.data(), seg[0], seg[1]);
      if (at >= from) found += attack ? 1 : 0;
    }
  }
  return found;
}

std::vector<double> steady_signal(int kind, size_t n) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    switch (kind) {
      case 0:  // loud sine
        x[i] = 20000.0 * std::sin(2 * PI * 440.0 * t);
        break;
      case 1:  // chord with vibrato and slow tremolo
        for (double f : {262.0, 330.0, 392.0, 1046.0})
          x[i] += 4000.0 * (0.8 + 0.2 * std::sin(2 * PI * 2.0 * t)) *
                  std::sin(2 * PI * f * (t + 0.002 * std::sin(2 * PI * 5.0 * t)));
        break;
      case 2:  // steady white noise
        x[i] = 3000.0 * noise(rng);
        break;
      default:  // slow sweep
        x[i] = 10000.0 * std::sin(2 * PI * (200.0 * t + 400.0 * t * t));
        break;
    }
  }
  return x;
}

TEST(AttackDetector, SteadySignalsDoNotSwitch) {
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    // The onset from silence is an attack; after it nothing switches.
    EXPECT_EQ(count_attacks(steady_signal(kind, 44100 * 3), 4 * 1152), 0);
  }
}

TEST(AttackDetector, ClicksAndDrumBurstsSwitch) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  const size_t n = 44100 * 3;
  const std::vector<size_t> onsets = {20000, 50000, 81234, 110000};
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    std::vector<double> x = steady_signal(kind == 2 ? 1 : 2, n);
    for (double& v : x) v *= 0.05;  // quiet background
    for (size_t onset : onsets) {
      if (kind == 0) {
        for (int k = 0; k < 8; ++k) x[onset + k] += (k % 2 ? -1 : 1) * 12000.0;  // click
      } else {
        // Drum-like burst: noise and a falling tone decaying over 80 ms.
        for (size_t k = 0; k < 3500; ++k) {
          const double env = std::exp(-static_cast<double>(k) / 800.0);
          x[onset + k] += env * (6000.0 * noise(rng) +
                                 8000.0 * std::sin(2 * PI * (120.0 - 0.01 * k) * k / 44100.0));
        }
      }
    }
    const int found = count_attacks(x);
    EXPECT_GE(found, static_cast<int>(onsets.size()));
    EXPECT_LE(found, 3 * static_cast<int>(onsets.size()));
  }
}

// --- Transforms of start, short and stop blocks ---

double true_window(int32_t type, int32_t n) {
  auto long_sine = [](int32_t m) { return std::sin(PI / 36 * (m + 0.5)); };
  auto short_sine = [](int32_t m) { return std::sin(PI / 12 * (m + 0.5)); };
  if (type == kStartBlock) {
    if (n < 18) return long_sine(n);
    if (n < 24) return 1.0;
    if (n < 30) return short_sine(n - 18);
    return 0.0;
  }
  if (n < 6) return 0.0;
  if (n < 12) return short_sine(n - 6);
  if (n < 18) return 1.0;
  return long_sine(n);
}

TEST(HybridBlockTypes, TransformsMatchTheirDefinitions) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> v(-30000.0f, 30000.0f);
  for (int32_t type : {kNormalBlock, kStartBlock, kShortBlock, kStopBlock}) {
    SCOPED_TRACE(type);
    for (int trial = 0; trial < 20; ++trial) {
      float prev[18], fresh[18], out[18];
      double x[36];
      for (int n = 0; n < 18; ++n) {
        prev[n] = v(rng);
        fresh[n] = v(rng);
        x[n] = prev[n];
        x[18 + n] = fresh[n];
      }
      mdct_block(prev, fresh, type, out);
      double scale = 0.0;
      for (double s : x) scale += std::fabs(s);
      for (int k = 0; k < 18; ++k) {
        double want = 0.0;
        if (type == kShortBlock) {
          const int w = k % 3, line = k / 3;
          for (int n = 0; n < 12; ++n)
            want += x[6 + 6 * w + n] * std::sin(PI / 12 * (n + 0.5)) *
                    std::cos(PI / 24 * (2 * n + 7) * (2 * line + 1)) / 3.0;
        } else {
          for (int n = 0; n < 36; ++n) {
            const double win =
                type == kNormalBlock ? std::sin(PI / 36 * (n + 0.5)) : true_window(type, n);
            want += x[n] * win * std::cos(PI / 72 * (2 * n + 19) * (2 * k + 1)) / 9.0;
          }
        }
        EXPECT_NEAR(out[k], want, scale * 4e-7) << "line " << k;
      }
    }
  }
}

TEST(HybridBlockTypes, NormalTypesGiveTheLongBlockBitsExactly) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> pcm(-32768, 32767);
  input::ChannelBuffer left{}, right{};
  for (float& x : left) x = static_cast<float>(pcm(rng));
  for (float& x : right) x = static_cast<float>(pcm(rng));
  HybridState state;
  init_hybrid_tables(state, 0, 1, 576, 30);
  analysis::SubbandBuffer sb_a{}, sb_b{};
  Layer3Spectrum a{}, b{};
  for (int g = 0; g < 2; ++g) {
    hybrid_filterbank_granule(state, left, right, sb_a, a, g, 2);
    hybrid_filterbank_granule_typed(state, left, right, sb_b, b, g, 2,
                                    {kNormalBlock, kNormalBlock});
  }
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof(a)));
}

// --- Short-block bands and line order ---

TEST(ShortBands, EveryRateMatchesTheBoundaryData) {
  const auto rows = test::sfb_band_rows("short");
  ASSERT_EQ(rows.size(), 6u) << "sfb_bands.csv not found under " VELQA_TEST_DATA_DIR;
  constexpr int ROW_RATES[6] = {22050, 24000, 16000, 44100, 48000, 32000};
  for (int row = 0; row < 6; ++row) {
    SCOPED_TRACE(ROW_RATES[row]);
    common::StreamParams p;
    p.id = row / 3;
    p.sampling_frequency = row % 3;
    ShortBandTables b;
    short_band_tables_setup(b, p);
    const std::vector<int>& want = rows.at(ROW_RATES[row]);
    ASSERT_EQ(want.size(), 14u);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(b.start[i], want[i]);
    // The implied region split of short blocks is line 36 at every rate.
    EXPECT_EQ(3 * b.start[3], SHORT_REGION1_START);
  }
}

TEST(ShortBands, CodingOrderIsBandWindowLine) {
  common::StreamParams p;
  p.id = 1;
  p.sampling_frequency = 0;
  ShortBandTables b;
  short_band_tables_setup(b, p);
  std::array<float, 576> fb{}, coded{}, back{};
  // Filterbank order: window w, line l at 3 l + w; mark each with 1000 l + w.
  for (int l = 0; l < 192; ++l)
    for (int w = 0; w < 3; ++w) fb[3 * l + w] = static_cast<float>(1000 * l + w);
  reorder_short_lines(b, fb.data(), coded.data());
  // Band 1 (lines 4..7): window 0 lines 4..7, then window 1, then window 2.
  EXPECT_EQ(coded[12], 4000.0f);
  EXPECT_EQ(coded[15], 7000.0f);
  EXPECT_EQ(coded[16], 4001.0f);
  EXPECT_EQ(coded[20], 4002.0f);
  EXPECT_EQ(coded[575], 191002.0f);
  restore_short_lines(b, coded.data(), back.data());
  EXPECT_EQ(back, fb);
}

// --- Scalefactor layouts ---

int32_t written_bits(int32_t (*write)(Layer3BitWriter&, ScalefactorRecord&), ScalefactorRecord r) {
  std::array<uint8_t, 64> buf{};
  Layer3BitWriter w;
  writer_reset(w, buf.data());
  write(w, r);
  return writer_position(w);
}

TEST(ShortScalefactors, Mpeg1SendsEighteenValuesPerGroup) {
  ScalefactorRecord r;
  r.short_sf[2][5] = 9;   // needs 4 bits in bands 0..5
  r.short_sf[0][11] = 3;  // 2 bits in bands 6..11
  r.short_sf[1][12] = 7;  // band 12 has no scalefactor
  std::array<uint8_t, 64> buf{};
  Layer3BitWriter w;
  writer_reset(w, buf.data());
  const int32_t compress = write_short_scalefactors_mpeg1(w, r);
  EXPECT_EQ(SLEN_TABLE[compress][0], 4);
  EXPECT_EQ(SLEN_TABLE[compress][1], 2);
  EXPECT_EQ(writer_position(w), 18 * 4 + 18 * 2);
  // Band 0 window 0 first; band 5 window 2 is the 18th value.
  writer_flush(w);
  const int value18 = ((buf[8] & 0x0F));  // bits 68..71
  EXPECT_EQ(value18, 9);
}

TEST(ShortScalefactors, Mpeg2GroupsWithAndWithoutIntensity) {
  ScalefactorRecord r;
  r.short_sf[0][2] = 15;  // group 1 (bands 0..2): 4 bits
  r.short_sf[1][4] = 1;   // group 2: 1 bit
  r.short_sf[2][9] = 7;   // group 4: 3 bits
  auto plain = [](Layer3BitWriter& w, ScalefactorRecord& s) {
    return write_short_scalefactors_mpeg2(w, s, 0);
  };
  EXPECT_EQ(written_bits(plain, r), 9 * (4 + 1 + 0 + 3));
  std::array<uint8_t, 64> buf{};
  Layer3BitWriter w;
  writer_reset(w, buf.data());
  EXPECT_EQ(write_short_scalefactors_mpeg2(w, r, 0), 80 * 4 + 16 * 1 + 4 * 0 + 3);

  // Intensity form: groups of four bands; a marker needs at least one bit
  // and becomes the group's largest value.
  ScalefactorRecord is;
  is.short_sf[0][1] = 5;     // group 1: 3 bits
  is.short_sf[2][10] = 999;  // group 3: marker only
  writer_reset(w, buf.data());
  const int32_t compress = write_short_scalefactors_mpeg2(w, is, 1);
  EXPECT_EQ(compress, 2 * (36 * 3 + 6 * 0 + 1) + 1);
  EXPECT_EQ(writer_position(w), 12 * 3 + 12 * 1);
  EXPECT_EQ(is.short_sf[2][10], 1);
}

// --- Side information of switched granules ---

TEST(SwitchedSideInfo, FieldsInTheirPlaces) {
  FrameSideInfo side;
  side.mode = 3;
  GranuleInfo& gi = side.granule_info[0][0];
  gi.part2_3_length = 0xABC;
  gi.big_values = 0x123;
  gi.global_gain = 0xA5;
  gi.scalefac_compress = 0x9;
  gi.window_switching_flag = 1;
  gi.block_type = 2;
  gi.table_select = {0x11, 0x0A, 0};
  gi.subblock_gain = {1, 5, 7};
  gi.scalefac_scale = 1;
  gi.count1table_select = 1;
  std::array<uint8_t, 32> buf{};
  Layer3BitWriter w;
  ASSERT_EQ(write_side_info_mpeg1(w, buf.data(), side, 1), 17);
  // Bits from position 18 (9 + 5 + 4): 12, 9, 8, 4, then the switched fields.
  auto get = [&](int at, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++at) v = (v << 1) | ((buf[at >> 3] >> (7 - (at & 7))) & 1);
    return v;
  };
  int at = 18;
  EXPECT_EQ(get(at, 12), 0xABC);
  at += 12 + 9 + 8 + 4;
  EXPECT_EQ(get(at, 1), 1);
  EXPECT_EQ(get(at + 1, 2), 2);  // block_type
  EXPECT_EQ(get(at + 3, 1), 0);  // mixed_block_flag
  EXPECT_EQ(get(at + 4, 5), 0x11);
  EXPECT_EQ(get(at + 9, 5), 0x0A);
  EXPECT_EQ(get(at + 14, 3), 1);
  EXPECT_EQ(get(at + 17, 3), 5);
  EXPECT_EQ(get(at + 20, 3), 7);
  EXPECT_EQ(get(at + 23, 1), 0);  // preflag
  EXPECT_EQ(get(at + 24, 1), 1);  // scalefac_scale
  EXPECT_EQ(get(at + 25, 1), 1);  // count1table_select
}

// --- Huffman layout of switched granules ---

TEST(SwitchedHuffman, TwoRegionsSplitAtTheImpliedLine) {
  HuffmanState h;
  std::array<int32_t, 576> q{};
  q[3] = 2;     // region 0 (lines below 36): table for maximum 2
  q[100] = 20;  // region 1: an escape table
  q[101] = 1;
  q[200] = 1;  // count1 region
  const int32_t bits = choose_huffman_switched(h, q, SHORT_REGION1_START, 0);
  EXPECT_GT(bits, 0);
  GranuleInfo gi;
  gi.block_type = kShortBlock;
  apply_huffman_switched(gi, h, 0);
  EXPECT_EQ(gi.big_values, 51);  // lines 0..101
  EXPECT_EQ(gi.region_pairs[0], 18);
  EXPECT_EQ(gi.region_pairs[1], 33);
  EXPECT_EQ(gi.region_pairs[2], 0);
  EXPECT_GE(gi.table_select[1], 16);
  EXPECT_EQ(gi.table_select[2], 0);
  EXPECT_EQ(2 * gi.big_values + 4 * gi.count1, 202);  // quadruples up to line 201
}

TEST(SwitchedHuffman, QuadruplesNeverRunPastTheLastLine) {
  HuffmanState h;
  std::array<int32_t, 576> q{};
  q[573] = 2;  // big values end at 574: a quadruple would reach line 578
  q[575] = 1;
  choose_huffman_switched(h, q, SHORT_REGION1_START, 0);
  GranuleInfo gi;
  gi.block_type = kShortBlock;
  apply_huffman_switched(gi, h, 0);
  EXPECT_LE(2 * gi.big_values + 4 * gi.count1, 576);
  EXPECT_EQ(2 * gi.big_values + 4 * gi.count1 >= 576, true);
}

}  // namespace
}  // namespace velqa::layer3
