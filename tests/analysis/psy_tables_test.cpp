// Threshold partitions: stored tables, line counts, spreading rows, SNR
// parameters, thresholds in quiet and the Layer III scalefactor-band map.
#include "analysis/psy_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "support/sfb_band_data.h"

namespace velqa::analysis {
namespace {

// Runs the partition set-up alone, without a model. The phase line count stays at its default of 0
// in these tests.
PsyPartitionData setup(int32_t sri, int32_t model_lines, int32_t layer3, int32_t mpeg_id,
                       int32_t phase_lines = 0) {
  PsyPartitionData d;
  psy_partition_setup(d, sri, model_lines / 16, phase_lines, model_lines, layer3, mpeg_id);
  return d;
}

// Adds up the analysed partitions only; entries from npart on are not read.
int32_t total_lines(const PsyPartitionData& d) {
  return std::accumulate(d.partition_lines.begin(), d.partition_lines.begin() + d.npart, 0);
}

TEST(PsyTables, PartitionsAreContiguousFromLineOne) {
  // Tables 0 to 5 are Layer III at index 3 * mpeg_id + sri, and 6 to 8 are Layer I/II at 6 + sri,
  // as the address checks at the end confirm.
  const int32_t counts[9] = {60, 59, 62, 63, 62, 59, 57, 58, 49};
  const int32_t last_hi[9] = {465, 481, 465, 465, 481, 490, 513, 513, 513};
  const auto& tables = psy_partition_tables();
  for (int32_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const PsyPartitionTable& t = tables[i];
    EXPECT_EQ(t.count, counts[i]);
    EXPECT_EQ(t.reserved, 0);
    EXPECT_EQ(t.lo_hi[0][0], 1);
    // Line numbers start at 1 and both ends are inclusive, so a partition must begin one line
    // after the previous one ends. A gap or overlap would drop or double the energy of a line.
    for (int32_t p = 1; p < t.count; ++p) EXPECT_EQ(t.lo_hi[p][0], t.lo_hi[p - 1][1] + 1);
    EXPECT_EQ(t.lo_hi[t.count - 1][1], last_hi[i]);
    // Unused entries must stay zero in every table.
    for (int32_t p = t.count; p < PSY_MAX_PARTITIONS; ++p) {
      EXPECT_EQ(t.lo_hi[p][0], 0);
      EXPECT_EQ(t.tmn_or_qthr[p], 0.0f);
    }
    for (int32_t p = 1; p < t.count; ++p) EXPECT_GT(t.bval[p], t.bval[p - 1]);
  }
  EXPECT_EQ(&psy_layer3_table(0, 1), &tables[1]);
  EXPECT_EQ(&psy_layer3_table(1, 2), &tables[5]);
  EXPECT_EQ(&psy_layer12_table(1), &tables[7]);
}

// tmn = max(24.5, 14.5 + bval) to 0.1 dB; halves round up except at the named partitions.
TEST(PsyTables, Layer12TmnRounding) {
  struct Case {
    int32_t sri, p;
    float tmn;
  };
  // The 24.5 dB floor holds up to a bval of 10, which covers partition 0. Above it the value
  // follows bval: 11.7 gives 26.2.
  const Case cases[] = {
      {0, 0, 24.5f},  {0, 23, 26.2f}, {0, 25, 27.4f}, {0, 36, 32.5f}, {0, 37, 32.9f},
      {0, 52, 38.4f}, {0, 54, 39.1f}, {0, 56, 39.8f}, {1, 21, 25.1f}, {1, 31, 30.7f},
      {1, 40, 34.3f}, {1, 57, 40.3f}, {2, 29, 31.8f}, {2, 31, 32.5f}, {2, 38, 35.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sri << " " << c.p);
    EXPECT_EQ(psy_layer12_table(c.sri).tmn_or_qthr[c.p], c.tmn);
  }
  EXPECT_EQ(psy_layer12_table(0).minval[21], 4.4f);
  EXPECT_EQ(psy_layer12_table(0).minval[56], 3.5f);
  EXPECT_EQ(psy_layer12_table(2).minval[8], 17.0f);
}

// Layer III bval is the Bark value of the partition's mean line, to 0.01.
TEST(PsyTables, Layer3BvalAndQthr) {
  const PsyPartitionTable& t = psy_layer3_table(1, 0);
  EXPECT_EQ(t.bval[0], 0.0f);
  for (int32_t p : {1, 30, 62}) {
    const double f = 44100.0 / 1024.0 * 0.5 * (t.lo_hi[p][0] - 1 + t.lo_hi[p][1] - 1);
    const double z = 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan(std::pow(f / 7500.0, 2));
    EXPECT_NEAR(t.bval[p], z, 0.005 + 1e-6) << p;
  }
  // In the Layer III tables this field holds the threshold in quiet of the partition; in the Layer
  // I/II tables the same field holds tmn.
  EXPECT_EQ(t.tmn_or_qthr[10], 0.009f);
  EXPECT_EQ(t.tmn_or_qthr[14], 0.009f);
  EXPECT_EQ(t.tmn_or_qthr[15], 0.018f);
  EXPECT_EQ(t.tmn_or_qthr[62], 162.77f);
  EXPECT_EQ(psy_layer3_table(0, 2).tmn_or_qthr[3], 9.064f);
  EXPECT_EQ(psy_layer3_table(0, 2).tmn_or_qthr[61], 0.324f);
  EXPECT_EQ(psy_layer3_table(0, 2).minval[15], 19.0f);
  EXPECT_EQ(psy_layer3_table(0, 1).minval[25], 1.5f);
}

TEST(PsyTables, QuietLevelTable) {
  const int32_t entries[3] = {130, 126, 132};
  for (int32_t s = 0; s < 3; ++s) {
    const QuietLevelTable& q = QUIET_LEVEL_TABLE[s];
    EXPECT_EQ(q.entries, entries[s]);
    EXPECT_EQ(q.entry[0].next, 2);
    EXPECT_EQ(q.entry[47].next, 49);
    EXPECT_EQ(q.entry[48].next, 51);
    EXPECT_EQ(q.entry[95].next, 193);
    EXPECT_EQ(q.entry[96].next, 201);
    EXPECT_EQ(q.entry[q.entries - 1].next, 513);
  }
  EXPECT_EQ(QUIET_LEVEL_TABLE[0].entry[0].level, 45.05f);
  EXPECT_EQ(QUIET_LEVEL_TABLE[0].entry[129].level, 69.13f);
  EXPECT_EQ(QUIET_LEVEL_TABLE[0].entry[118].level, 69.13f);
  EXPECT_EQ(QUIET_LEVEL_TABLE[0].entry[117].level, 63.48f);
  // At this rate the steps are not all 8 lines: from 201 at entry 96, seventeen steps of 8 would
  // reach 337, but entry 113 ends at 333. Code that walks the table has to follow next instead of
  // computing the position.
  EXPECT_EQ(QUIET_LEVEL_TABLE[1].entry[113].next, 333);
  EXPECT_EQ(QUIET_LEVEL_TABLE[1].entry[114].next, 341);
  EXPECT_EQ(QUIET_LEVEL_TABLE[1].entry[125].level, 68.00f);
  EXPECT_EQ(QUIET_LEVEL_TABLE[2].entry[131].level, 51.03f);
}

// rows_built can exceed npart, because partitions above the analysed range still get a row if it
// reaches down into that range.
struct LineCountCase {
  int32_t sri, model_lines, layer3, mpeg_id;
  int32_t npart, last_lines, rows_built;
};

TEST(PsyPartitionSetup, LineCountsAndRows) {
  const LineCountCase cases[] = {
      {0, 480, 0, 1, 57, 11, 57},  // 44.1 kHz Layer I/II: last partition 470..480
      {0, 64, 0, 1, 30, 4, 57},    // four subbands: last partition 61..64
      {2, 16, 0, 1, 6, 3, 24},     // 32 kHz, one subband
      {1, 240, 0, 0, 49, 2, 58},   // 24 kHz Layer II (512-point, same table as 48 kHz)
      {0, 0, 0, 1, 0, 0, 0},       // nothing analysed
  };
  for (const LineCountCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sri << " " << c.model_lines);
    const PsyPartitionData d = setup(c.sri, c.model_lines, c.layer3, c.mpeg_id);
    EXPECT_EQ(d.npart, c.npart);
    // The last partition is cut at model_lines, so the line counts add up exactly even when the
    // range ends inside a partition.
    EXPECT_EQ(total_lines(d), c.model_lines);
    // With no partitions the index would be -1.
    if (c.npart > 0) {
      EXPECT_EQ(d.partition_lines[c.npart - 1], c.last_lines);
    }
    EXPECT_EQ(d.spread_rows.rows_built, c.rows_built);
  }
}

TEST(PsyPartitionSetup, RowsAboveTheAnalysedRangeKeepOnlyTheirLowerPart) {
  const PsyPartitionData d = setup(0, 64, 0, 1);
  // 64 lines give 30 partitions, so the highest column a row can keep is 29. Row 56 is left with
  // that single coefficient: first 29, length 1.
  EXPECT_EQ(d.spread_rows.length[54], 2);
  EXPECT_EQ(d.spread_rows.length[55], 1);
  EXPECT_EQ(d.spread_rows.length[56], 1);
  EXPECT_EQ(d.spread_rows.first[56], 29);
}

// Without the cut, each row's coefficients sum to 1; stored rows are a
// contiguous run that includes the row's own partition (when analysed).
TEST(PsyPartitionSetup, SpreadRowsSumToOneBeforeTheCut) {
  for (int32_t layer3 = 0; layer3 < 2; ++layer3) {
    for (int32_t mpeg_id = 0; mpeg_id < 2; ++mpeg_id) {
      for (int32_t sri = 0; sri < 3; ++sri) {
        SCOPED_TRACE(testing::Message() << layer3 << mpeg_id << sri);
        // 513 lines keep every partition: nothing is cut.
        const PsyPartitionData d = setup(sri, 513, layer3, mpeg_id);
        const SpreadRows& r = d.spread_rows;
        ASSERT_EQ(r.rows_built, d.count);
        // Rows are packed end to end in store without an index, so the start of a row is the sum
        // of the lengths before it. Any reader has to walk the rows in order, and a wrong length
        // would shift all the rows after it.
        int32_t offset = 0;
        for (int32_t j = 0; j < r.rows_built; ++j) {
          double sum = 0.0;
          for (int32_t i = 0; i < r.length[j]; ++i) sum += r.store[offset + i];
          offset += r.length[j];
          EXPECT_NEAR(sum, 1.0, 1e-6) << j;
          // The two checks together say that first[j] <= j < first[j] + length[j].
          EXPECT_LE(r.first[j], j);
          EXPECT_GT(r.first[j] + r.length[j], j);
        }
        EXPECT_EQ(offset, r.stored);
      }
    }
  }
}

TEST(PsyPartitionSetup, LargestSpreadStore) {
  int32_t largest = 0;
  for (int32_t layer3 = 0; layer3 < 2; ++layer3) {
    for (int32_t mpeg_id = 0; mpeg_id < 2; ++mpeg_id) {
      for (int32_t sri = 0; sri < 3; ++sri) {
        // Steps of 8 lines match the smaller subband width and so reach the line count of any
        // number of subbands in both variants, up to 480.
        for (int32_t lines = 0; lines <= 480; lines += 8) {
          const PsyPartitionData d = setup(sri, lines, layer3, mpeg_id);
          largest = std::max(largest, d.spread_rows.stored);
        }
      }
    }
  }
  // The largest store belongs to Layer III with mpeg_id 0 and rate index 2 at the full 480 lines.
  // Pinning the number makes a change in the tables or in the cut visible as a change in the space
  // needed.
  EXPECT_EQ(setup(2, 480, 1, 0).spread_rows.stored, 2196);
  EXPECT_EQ(largest, 2196);
}

TEST(PsyPartitionSetup, Layer12SnrParameters) {
  const PsyPartitionData d = setup(0, 480, 0, 1);
  // tmn 24.5 dB: round(1.196 * 19) = 23; minval 20 dB.
  EXPECT_EQ(d.tonal_slope[3], 23);
  // minval is stored in steps of 1/512 dB, so 20 dB is 10240, and 4.4 dB is 2252.8, which rounds
  // to 2253.
  EXPECT_EQ(d.minval_q[3], 10240);
  EXPECT_EQ(d.minval_q[21], 2253);  // 512 * 4.4
  EXPECT_EQ(d.minval_q[0], 0);
  // tmn 39.8 dB at partition 56: round(1.196 * 34.3) = 41.
  EXPECT_EQ(d.tonal_slope[56], 41);
  // A pure tone in a 24.5 dB partition asks (2880 + 428 * 23) >> 7 = 99 quarter decibels.
  EXPECT_EQ((2880 + 428 * d.tonal_slope[3]) >> 7, 99);
}

TEST(PsyPartitionSetup, Layer3SnrParameters) {
  const PsyPartitionData d = setup(0, 480, 1, 1);
  // minval 24.5 dB, 6 dB floor for minval 0.
  EXPECT_FLOAT_EQ(d.minval_factor[0], static_cast<float>(std::pow(10.0, -2.45)));
  EXPECT_FLOAT_EQ(d.minval_factor[40], static_cast<float>(std::pow(10.0, -0.6)));
  EXPECT_FLOAT_EQ(d.snr_knee[40], static_cast<float>(std::exp(-0.0801924619 * 8.671)));
  // The knee is where the cubic meets the floor.
  const double k = d.snr_knee[40];
  // The knee is about 0.499 and the cubic there is about 0.2496, against a factor of 0.2512. The
  // two meet only approximately, which is why the tolerance is 2e-3.
  EXPECT_NEAR(k * k * (0.0394518 + 1.9306054 * k), d.minval_factor[40], 2e-3);
  EXPECT_EQ(d.qthr[62], 162.77f);
}

TEST(PsyPartitionSetup, LinePartitionList) {
  const PsyPartitionData a = setup(0, 480, 0, 1);
  // Partitions of a single line are counted apart from the wider ones, and the two counts add up
  // to npart: 16 + 41 = 57. Entry 16 is therefore the first one with several lines.
  EXPECT_EQ(a.n_single, 16);
  EXPECT_EQ(a.n_multi, 41);
  EXPECT_EQ(a.line_partitions[16].lines, 3);
  EXPECT_EQ(a.line_partitions[16].inv_lines, 1.0f / 3.0f);
  const PsyPartitionData b = setup(2, 480, 0, 1);
  EXPECT_EQ(b.n_single, 1);
  EXPECT_EQ(b.n_multi, b.npart - 1);
  const PsyPartitionData c = setup(0, 480, 1, 0);  // two lines per partition at the bottom
  EXPECT_EQ(c.n_single, 0);
  EXPECT_EQ(c.n_multi, c.npart);
}

TEST(PsyPartitionSetup, LineQuietThreshold) {
  const PsyPartitionData d = setup(0, 480, 0, 1);
  // Converts decibels to the energy scale of the spectrum: 45.05 dB is 50.95 dB below full scale,
  // about 8600. The comparisons below are exact, so the rounding to float must happen at the end,
  // as it does here.
  auto level = [](double db) {
    return static_cast<float>(std::pow(10.0, (db - 96.0) / 10.0) * 1073741824.0);
  };
  EXPECT_EQ(d.line_quiet_threshold[0], level(45.05f));
  // Lines 48, 49 share entry 48 (next 51); lines 192..199 entry 96 (next 201).
  EXPECT_EQ(d.line_quiet_threshold[48], level(QUIET_LEVEL_TABLE[0].entry[48].level));
  EXPECT_EQ(d.line_quiet_threshold[49], level(QUIET_LEVEL_TABLE[0].entry[48].level));
  EXPECT_EQ(d.line_quiet_threshold[192], level(QUIET_LEVEL_TABLE[0].entry[96].level));
  EXPECT_EQ(d.line_quiet_threshold[199], level(QUIET_LEVEL_TABLE[0].entry[96].level));
  EXPECT_EQ(d.line_quiet_threshold[511], level(69.13f));
  // 96 dB is the full-scale sine energy 2^30.
  EXPECT_EQ(level(96.0), 1073741824.0f);
}

TEST(PsyPartitionSetup, SfbPartitionMapFirstRowsAt44100) {
  const PsyPartitionData d = setup(0, 480, 1, 1);
  // Each w_last and the next w_first share one partition and add up to 1, such as 0.056 and 0.944.
  // Walking the rows, the bands end in partitions 4, 7, 11 and 14.
  const SfbPartitionRow expect[4] = {
      {3, 1.0f, 0.056f}, {2, 0.944f, 0.611f}, {3, 0.389f, 0.167f}, {2, 0.833f, 0.722f}};
  for (int32_t s = 0; s < 4; ++s) {
    EXPECT_EQ(d.sfb_partition_map[s].mid_count, expect[s].mid_count) << s;
    EXPECT_EQ(d.sfb_partition_map[s].w_first, expect[s].w_first) << s;
    EXPECT_EQ(d.sfb_partition_map[s].w_last, expect[s].w_last) << s;
  }
}

// Every map row, at every rate, follows from the band ends: the weights of a
// band's last partition place the band end inside it.
TEST(PsyPartitionSetup, SfbPartitionMapCoversTheBands) {
  const int32_t rates[6] = {22050, 24000, 16000, 44100, 48000, 32000};
  auto long_rows = test::sfb_band_rows("long");
  for (int32_t mpeg_id = 0; mpeg_id < 2; ++mpeg_id) {
    for (int32_t sri = 0; sri < 3; ++sri) {
      const int32_t rate = rates[3 * mpeg_id + sri];
      SCOPED_TRACE(rate);
      const std::vector<int> b = long_rows[rate];
      // A rate without data stops the test here, before b[s + 1] is indexed.
      ASSERT_EQ(b.size(), 23u) << "sfb_bands.csv not found under " VELQA_TEST_DATA_DIR;
      const PsyPartitionData d = setup(sri, 480, 1, mpeg_id);
      const PsyPartitionTable& t = psy_layer3_table(mpeg_id, sri);
      int32_t p = 0;
      for (int32_t s = 0; s < PSY_SFB_COUNT; ++s) {
        const SfbPartitionRow& row = d.sfb_partition_map[s];
        // A mid_count of -1 means that the band ends in the partition where it began, so p does
        // not move. Anything lower would walk backwards.
        ASSERT_GE(row.mid_count, -1);
        p += row.mid_count + 1;
        ASSERT_LT(p, t.count);
        // Band ends count 576 lines over half the sample rate, while the transform has 512 there,
        // hence the ratio 1024 / 1152. A band end of 4 becomes 3.556.
        const double u = b[s + 1] * 1024.0 / 1152.0;
        // Each line reaches half a step to either side of its centre. A one-line partition with a
        // low end of 5 has its centre at 4 and starts at 3.5, so a band end of 3.556 gives a
        // w_last of 0.056.
        const double start = t.lo_hi[p][0] - 1.5;
        const double width = t.lo_hi[p][1] - t.lo_hi[p][0] + 1;
        // The weights are stored to three decimals, so half a unit of the third is allowed.
        EXPECT_NEAR(row.w_last, (u - start) / width, 0.0005 + 1e-7) << s;
        EXPECT_GE(u, start);
        // The interval is half-open: a band end exactly on the border belongs to the upper
        // partition, with a w_last of 0.
        EXPECT_LT(u, start + width);
        if (s > 0) {
          EXPECT_NEAR(row.w_first + d.sfb_partition_map[s - 1].w_last, 1.0f, 1e-6);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velqa::analysis
