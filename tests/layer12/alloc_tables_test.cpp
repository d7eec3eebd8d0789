// Allocation tables: class rows, step gains and costs, the jump adjustment,
// the scalefactor reciprocals.
#include "layer12/alloc_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velqa::layer12 {
namespace {

// Copying the first n entries into a vector lets a test compare just part of a row; n must not
// exceed STEPS.
std::vector<int32_t> row(const std::array<int32_t, STEPS>& r, int n) {
  return std::vector<int32_t>(r.begin(), r.begin() + n);
}

TEST(AllocTables, StepRowsOfTable0) {
  const AllocTableDesc& t = ALLOC_TABLES[0];
  // Entry i belongs to the move from allocation i to i + 1, so 700 is the gain of leaving
  // allocation 0, and 19999 marks the last allocation, which has no next step.
  EXPECT_EQ(row(t.step_gain[1], 16),
            (std::vector<int32_t>{700, 400, 500, 484, 444, 631, 616, 609, 605, 604, 603, 602, 603,
                                  602, 1798, 19999}));
  EXPECT_EQ(row(t.step_cost[1], 16), (std::vector<int32_t>{60, 24, 24, 12, 24, 36, 36, 36, 36, 36,
                                                           36, 36, 36, 36, 108, 29999}));
  EXPECT_EQ(row(t.step_gain[3], 4), (std::vector<int32_t>{700, 400, 8701, 19999}));
  EXPECT_EQ(row(t.step_cost[3], 4), (std::vector<int32_t>{60, 24, 492, 29999}));
  // Past the row's end: no gain, never affordable.
  EXPECT_EQ(t.step_gain[3][4], 0);
  EXPECT_EQ(t.step_cost[3][4], TERMINAL_COST);
}

TEST(AllocTables, ShapesOfAllTables) {
  struct Shape {
    int table, sblimit, nbal;
    std::array<int32_t, 4> counts;
    std::array<int32_t, 4> row_length;  // valid allocations per class (0: class unused)
  };
  // The columns check each other: a row of 16, 8 or 4 allocations takes 4, 3 or 2 bits per
  // subband, so table 0 gives 3*4 + 8*4 + 12*3 + 4*2 = 88, and its counts add up to 27 subbands.
  // Table 5 also spends 4 bits, though its row holds 15 valid allocations.
  const Shape shapes[] = {
      {0, 27, 88, {3, 8, 12, 4}, {16, 16, 8, 4}}, {1, 30, 94, {3, 8, 12, 7}, {16, 16, 8, 4}},
      {2, 8, 26, {2, 0, 6, 0}, {16, 0, 8, 0}},    {3, 12, 38, {2, 0, 10, 0}, {16, 0, 8, 0}},
      {4, 30, 75, {4, 0, 7, 19}, {16, 0, 8, 4}},  {5, 32, 128, {32, 0, 0, 0}, {15, 0, 0, 0}}};
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.table);
    const AllocTableDesc& t = ALLOC_TABLES[sh.table];
    EXPECT_EQ(t.sblimit, sh.sblimit);
    EXPECT_EQ(t.nbal_total, sh.nbal);
    EXPECT_EQ(t.class_count, sh.counts);
    for (int k = 0; k < 4; ++k) {
      const int n = sh.row_length[k];
      if (n == 0) continue;
      // The terminal pair closes the row (table 4: one step earlier).
      const int terminal = sh.table == 4 ? n - 2 : n - 1;
      // In table 4 the gain sentinel comes one entry before the cost sentinel: class 3 has its
      // terminal gain at index 2, where the cost is still 36, and its terminal cost at index 3.
      EXPECT_EQ(t.step_gain[k][terminal], TERMINAL_GAIN) << "class " << k;
      EXPECT_EQ(t.step_cost[k][n - 1], TERMINAL_COST) << "class " << k;
      // Stopping at i + 1 < n keeps quant_class[k][i + 1] on a valid allocation.
      for (int i = 0; i + 1 < n; ++i) {
        EXPECT_LT(t.step_cost[k][i], TERMINAL_COST);
        if (i < terminal) {
          EXPECT_EQ(t.step_gain[k][i],
                    SNR_BY_CLASS[t.quant_class[k][i + 1]] - SNR_BY_CLASS[t.quant_class[k][i]]);
        }
      }
    }
  }
  EXPECT_EQ(row(ALLOC_TABLES[4].quant_class[3], 4), (std::vector<int32_t>{0, 1, 2, 4}));
  EXPECT_EQ(ALLOC_TABLES[4].step_gain[3][3], 0);
  EXPECT_EQ(row(ALLOC_TABLES[4].step_cost[3], 4), (std::vector<int32_t>{60, 24, 36, 29999}));
}

TEST(AllocTables, Layer1CostsCarryTheScalefactorOnTheFirstStep) {
  const AllocTableDesc& t = ALLOC_TABLES[5];
  // Twelve samples of 2 bits plus a 6-bit scalefactor make 30; each later step adds one bit to
  // each of the twelve samples.
  EXPECT_EQ(t.step_cost[0][0], 30);
  for (int i = 1; i < 14; ++i) EXPECT_EQ(t.step_cost[0][i], 12) << i;
  EXPECT_EQ(t.step_gain[0][14], TERMINAL_GAIN);
  EXPECT_EQ(t.step_cost[0][14], TERMINAL_COST);
  EXPECT_EQ(t.quant_class[0][14], 16);
}

TEST(AllocTables, JumpAdjustmentRaisesTheStepBeforeTheSixteenBitQuantizer) {
  AllocSteps steps;
  build_alloc_steps(0, steps);
  // Table 0: subbands 0-2 class 0, 3-10 class 1, 11-22 class 2, 23-26 class 3.
  EXPECT_EQ(steps[2 * 3][13].gain, 1178);
  // Entries are indexed by 2 * subband + channel, so the odd index covers the second channel.
  EXPECT_EQ(steps[2 * 11 + 1][5].gain, 3511);
  // The table gain here is 400, ahead of the 8701 step; the adjustment changes that gain while the
  // costs stay as they were.
  EXPECT_EQ(steps[2 * 23][1].gain, 4048);
  EXPECT_EQ(steps[2 * 23][0].cost, 60);
  // Class 0 has no expensive step: unchanged.
  for (int i = 0; i < STEPS; ++i) EXPECT_EQ(steps[0][i].gain, ALLOC_TABLES[0].step_gain[0][i]);
  // Rows past the table's subbands hold nothing affordable.
  EXPECT_EQ(steps[2 * 27][0].cost, TERMINAL_COST);
  // The other tables keep their gains.
  for (int table : {2, 3, 4, 5}) {
    // The same steps object is refilled for each table, so entries left from the previous one must
    // be overwritten.
    build_alloc_steps(table, steps);
    const auto cls = subband_alloc_classes(table);
    for (int e = 0; e < 2 * ALLOC_TABLES[table].sblimit; ++e)
      for (int i = 0; i < STEPS; ++i)
        EXPECT_EQ(steps[e][i].gain, ALLOC_TABLES[table].step_gain[cls[e >> 1]][i]);
  }
}

TEST(AllocTables, ScalefactorReciprocalsMatchTheDirectFormula) {
  const auto& r = scf_recip();
  for (int i = 0; i < 64; ++i) {
    // Three indices double the value, hence r[3] is exactly twice r[0].
    const double direct = std::pow(2.0, i / 3.0) / 65536.0;
    EXPECT_NEAR(r[i], direct, direct * 1e-7) << i;
  }
  EXPECT_EQ(r[0], 1.0f / 65536.0f);
  EXPECT_EQ(r[3], 2.0f / 65536.0f);
  // Half of 65535 levels, as 1.5 is half of 3; both are exact in a float.
  EXPECT_EQ(HALF_LEVELS[17], 32767.5f);
  EXPECT_EQ(HALF_LEVELS[1], 1.5f);
}

}  // namespace
}  // namespace velqa::layer12
