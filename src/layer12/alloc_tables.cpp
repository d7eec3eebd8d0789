/*
 * Turns rows of quantizer classes into the gain and bit cost of each step from one allocation
 * index to the next. make_table works these out at compile time, and the six resulting tables are
 * read-only. build_alloc_steps spreads their rows over the 64 entries of a stream's own
 * AllocSteps, which the allocation passes then edit by overwriting first-step costs, so streams
 * can share the tables.
 */
#include "layer12/alloc_tables.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "common/stream_params.h"

namespace velqa::layer12 {
namespace {

// Sample bits of one subband and channel in one frame at class c.
constexpr int32_t frame_sample_bits(int32_t c, bool layer2) {
  if (c == 0) return 0;
  if (!layer2) return 12 * QUANT_BITS[c] + 6;  // 12 samples plus the 6-bit scalefactor
  if (c == 1) return 60;                       // 12 codes of 5 bits
  if (c == 2) return 84;                       // 12 codes of 7 bits
  if (c == 4) return 120;                      // 12 codes of 10 bits
  // 36 samples written one by one. Layer II scalefactor bits are left out here because the
  // allocation passes overwrite the cost of step 0 with a figure that includes them.
  return 36 * QUANT_BITS[c];
}

// One allocation class: gains and costs follow from the class row. In table 4
// the terminal gain already stands on the step to the last valid allocation.
constexpr void fill_class(AllocTableDesc& t, int32_t k, std::initializer_list<int32_t> row,
                          bool layer2, bool early_terminal) {
  const int32_t n = static_cast<int32_t>(row.size());
  int32_t i = 0;
  for (int32_t c : row) t.quant_class[k][i++] = c;
  // Steps past the end of a short row keep this cost, so an entry cannot move beyond its last
  // allocation.
  for (i = 0; i < STEPS; ++i) {
    t.step_gain[k][i] = 0;
    t.step_cost[k][i] = TERMINAL_COST;
  }
  for (i = 0; i + 1 < n; ++i) {
    const int32_t c0 = t.quant_class[k][i];
    const int32_t c1 = t.quant_class[k][i + 1];
    t.step_gain[k][i] = SNR_BY_CLASS[c1] - SNR_BY_CLASS[c0];
    t.step_cost[k][i] = frame_sample_bits(c1, layer2) - frame_sample_bits(c0, layer2);
  }
  t.step_gain[k][n - 1] = TERMINAL_GAIN;
  // Only the gains move; the last real step keeps its true cost. For the row 0, 1, 2, 4, step 2
  // has gain 19999 but costs 120 - 84 = 36 bits, while step 3 stays unaffordable.
  if (early_terminal) {
    t.step_gain[k][n - 2] = TERMINAL_GAIN;
    t.step_gain[k][n - 1] = 0;
  }
}

constexpr AllocTableDesc base_table(int32_t index) {
  AllocTableDesc t;
  t.sblimit = common::ALLOC_SBLIMIT[index];
  t.nbal_total = common::ALLOC_BITS[index];
  t.class_count = common::ALLOC_FIELD_GROUPS[index];
  // Classes that make_table does not fill would otherwise offer steps at 0 bits.
  for (int32_t k = 0; k < ALLOC_CLASSES; ++k) t.step_cost[k].fill(TERMINAL_COST);
  return t;
}

constexpr AllocTableDesc make_table(int32_t index) {
  AllocTableDesc t = base_table(index);
  if (index <= 1) {
    fill_class(t, 0, {0, 1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, true, false);
    fill_class(t, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17}, true, false);
    fill_class(t, 2, {0, 1, 2, 3, 4, 5, 6, 17}, true, false);
    fill_class(t, 3, {0, 1, 2, 17}, true, false);
  } else if (index <= 3) {
    fill_class(t, 0, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, true, false);
    fill_class(t, 2, {0, 1, 2, 4, 5, 6, 7, 8}, true, false);
  } else if (index == 4) {
    fill_class(t, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true, true);
    fill_class(t, 2, {0, 1, 2, 4, 5, 6, 7, 8}, true, true);
    fill_class(t, 3, {0, 1, 2, 4}, true, true);
  } else {
    // Layer I: allocation 15 is not valid.
    fill_class(t, 0, {0, 1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false, false);
  }
  return t;
}

}  // namespace

constinit const std::array<AllocTableDesc, 6> ALLOC_TABLES = {
    make_table(0), make_table(1), make_table(2), make_table(3), make_table(4), make_table(5)};

// Class 14 to 17: 9801 - 8003 = 1798 in gain and 36 * (16 - 13) = 108 bits.
static_assert(make_table(0).step_gain[1][14] == 1798 && make_table(0).step_cost[1][14] == 108);
static_assert(make_table(0).step_gain[3][2] == 8701 && make_table(0).step_cost[3][2] == 492);
static_assert(make_table(5).step_cost[0][0] == 30 && make_table(5).step_cost[0][1] == 12);
static_assert(make_table(4).step_gain[3][2] == TERMINAL_GAIN && make_table(4).step_gain[3][3] == 0);

const std::array<float, 64>& scf_recip() {
  static const std::array<float, 64> table = [] {
    std::array<float, 64> r{};
    // Dividing by 3.0 keeps the thirds; index 3 gives 1 / (65536 * 0.5) = 1/32768.
    for (int32_t i = 0; i < 64; ++i)
      r[i] = static_cast<float>(1.0 / (65536.0 * std::pow(2.0, -i / 3.0)));
    return r;
  }();
  return table;
}

std::array<int32_t, 32> subband_alloc_classes(int32_t table_index) {
  std::array<int32_t, 32> cls{};
  const AllocTableDesc& t = ALLOC_TABLES[table_index];
  int32_t sb = 0;
  // Classes cover consecutive subbands, so counts of 3 and 8 would give class 0 to subbands 0..2
  // and class 1 to 3..10. The counts must not add up to more than 32, as sb is not checked.
  for (int32_t k = 0; k < ALLOC_CLASSES; ++k)
    for (int32_t n = 0; n < t.class_count[k]; ++n) cls[sb++] = k;
  return cls;
}

void build_alloc_steps(int32_t table_index, AllocSteps& steps) {
  const AllocTableDesc& t = ALLOC_TABLES[table_index];
  const std::array<int32_t, 32> cls = subband_alloc_classes(table_index);
  for (int32_t e = 0; e < ENTRIES; ++e) {
    const int32_t sb = e >> 1;
    for (int32_t i = 0; i < STEPS; ++i) {
      steps[e][i] = sb < t.sblimit ? AllocStep{t.step_gain[cls[sb]][i], t.step_cost[cls[sb]][i]}
                                   : AllocStep{};
    }
  }
  // Raise the gain of the step before an expensive jump (to the 16-bit
  // quantizer) so that the entry takes the jump later.
  for (int32_t e = 0; e < 2 * MAX_CODED_SUBBANDS; ++e) {
    // Steps 0 and 1 are not tested as jumps: step 1 of table 0, class 0 costs 108 - 60 = 48 bits
    // and raises nothing.
    for (int32_t i = 2; i < STEPS; ++i) {
      const int32_t cost = steps[e][i].cost;
      // 288 is 8 * 36, so the raise grows from zero at this limit. In table 0, class 1, step 14
      // costs 108, and the gain of step 13 becomes 602 + 864 - 288 = 1178.
      if (cost <= 36) continue;
      // A larger cost marks the end of the row, not a jump, and must not change the gain before
      // it.
      if (cost <= 10000)
        steps[e][i - 1].gain = std::min(16000, steps[e][i - 1].gain + 8 * cost - 288);
      break;
    }
  }
}

}  // namespace velqa::layer12
