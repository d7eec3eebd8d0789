// Quality coder allocation: greedy over quantizer steps. Each step goes to the
// unit whose mask-to-noise ratio is worst and that can pay for it; a unit that
// cannot is closed, and the bits go on to the others, so the frame is spent
// down to the last step any unit can afford.
#include <algorithm>
#include <functional>

#include "layer12/quality/quality_coder.h"
#include "layer12/quality/quality_tuning.h"

namespace velqa::layer12::quality {
namespace {

// A heap key holds the unit's ratio above its index, in the low UNIT_BITS.
constexpr int32_t UNIT_BITS = 8;
constexpr int64_t UNIT_MASK = (int64_t{1} << UNIT_BITS) - 1;
static_assert(QUALITY_ENTRIES <= UNIT_MASK + 1);

enum class Step { kTaken, kClosed };

// One step of unit u, or its closing: a step it cannot pay for from `bits`,
// a jump once its noise is no longer heard, the end of its row.
inline Step step_unit(const AllocTableDesc& t, QualityUnit& u, int32_t bits, int32_t& cost) {
  cost = t.step_cost[u.row][u.alloc] + (u.alloc == 0 ? u.extra : 0);
  const int32_t snr = SNR_BY_CLASS[t.quant_class[u.row][u.alloc]];
  const int32_t next_snr = SNR_BY_CLASS[t.quant_class[u.row][u.alloc + 1]];
  if (cost > bits || (next_snr - snr > TUNING.jump_gain && u.mnr >= 0)) {
    u.open = false;
    return Step::kClosed;
  }
  ++u.alloc;
  u.mnr = u.base + next_snr - u.loss;
  if (u.alloc + 1 >= STEPS || t.step_cost[u.row][u.alloc] >= TERMINAL_COST) u.open = false;
  return Step::kTaken;
}

// The greedy from the units' present state; `level` gets the ratio of the
// last unit that took a step (the water level reached).
int32_t greedy(const AllocTableDesc& t, QualityUnit* units, int32_t count, int32_t bits,
               int32_t& level) {
  // Open units in a min-heap of keys (mnr, index): the top is the worst, the
  // lowest index among equals, as a scan in unit order would find it.
  std::array<int64_t, QUALITY_ENTRIES> heap{};
  int32_t n = 0;
  const auto key = [](int32_t mnr, int32_t i) {
    return (static_cast<int64_t>(mnr) << UNIT_BITS) | i;
  };
  const std::greater<int64_t> later;
  for (int32_t i = 0; i < count; ++i) {
    if (units[i].open) heap[n++] = key(units[i].mnr, i);
  }
  std::make_heap(heap.begin(), heap.begin() + n, later);
  while (n > 0) {
    std::pop_heap(heap.begin(), heap.begin() + n, later);
    const int32_t top = static_cast<int32_t>(heap[n - 1] & UNIT_MASK);
    QualityUnit& u = units[top];
    const int32_t before = u.mnr;
    int32_t cost = 0;
    if (step_unit(t, u, bits, cost) == Step::kTaken) {
      bits -= cost;
      level = before;
    }
    if (!u.open) {
      --n;
      continue;
    }
    heap[n - 1] = key(u.mnr, top);
    std::push_heap(heap.begin(), heap.begin() + n, later);
  }
  return bits;
}

}  // namespace

int32_t allocate_units(const Layer12Setup& setup, QualityUnit* units, int32_t count, int32_t bits) {
  int32_t level = 0;
  return greedy(ALLOC_TABLES[setup.alloc_table_index], units, count, bits, level);
}

int32_t allocate_units_from(const Layer12Setup& setup, QualityUnit* units, int32_t count,
                            int32_t bits, int32_t start_level, int32_t& level) {
  const AllocTableDesc& t = ALLOC_TABLES[setup.alloc_table_index];
  level = start_level;
  // Every unit below start_level takes its steps up to it, as the greedy
  // would before its worst ratio first reaches start_level. That state is the
  // greedy's own unless a step on the way found the budget short: so it is
  // kept only when even the dearest step fits into what is left at the end.
  std::array<QualityUnit, QUALITY_ENTRIES> saved{};
  std::copy(units, units + count, saved.begin());
  int32_t spent = 0;
  int32_t dearest = 0;
  for (int32_t i = 0; i < count; ++i) {
    QualityUnit& u = units[i];
    while (u.open && u.mnr < start_level) {
      int32_t cost = 0;
      if (step_unit(t, u, TERMINAL_COST, cost) == Step::kTaken) {
        spent += cost;
        dearest = std::max(dearest, cost);
      }
    }
  }
  if (spent + dearest > bits) {
    std::copy(saved.begin(), saved.begin() + count, units);
    spent = 0;
  }
  return greedy(t, units, count, bits - spent, level);
}

}  // namespace velqa::layer12::quality
