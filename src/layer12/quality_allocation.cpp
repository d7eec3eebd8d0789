// Quality coder allocation: greedy over quantizer steps. Each step goes to the
// unit whose mask-to-noise ratio is worst and that can pay for it; a unit that
// cannot is closed, and the bits go on to the others, so the frame is spent
// down to the last step any unit can afford.
#include <algorithm>
#include <functional>

#include "layer12/quality_coder.h"

namespace velqa::layer12 {
namespace {

// A step of more than this gain (0.01 dB) is a jump to a much finer
// quantizer; it is taken only while the unit's noise is still heard.
constexpr int32_t kJumpGain = 3000;

}  // namespace

int32_t allocate_units(const Layer12State& s, QualityUnit* units, int32_t count, int32_t bits) {
  const AllocTableDesc& t = ALLOC_TABLES[s.alloc_table_index];
  // Open units in a min-heap of keys (mnr, index): the top is the worst, the
  // lowest index among equals, as a scan in unit order would find it.
  std::array<int64_t, kQualityEntries> heap{};
  int32_t n = 0;
  const auto key = [](int32_t mnr, int32_t i) { return (static_cast<int64_t>(mnr) << 8) | i; };
  const std::greater<int64_t> later;
  for (int32_t i = 0; i < count; ++i) {
    if (units[i].open) heap[n++] = key(units[i].mnr, i);
  }
  std::make_heap(heap.begin(), heap.begin() + n, later);
  while (n > 0) {
    std::pop_heap(heap.begin(), heap.begin() + n, later);
    const int32_t top = static_cast<int32_t>(heap[n - 1] & 0xFF);
    QualityUnit& u = units[top];
    const int32_t cost = t.step_cost[u.row][u.alloc] + (u.alloc == 0 ? u.extra : 0);
    const int32_t snr = SNR_BY_CLASS[t.quant_class[u.row][u.alloc]];
    const int32_t next_snr = SNR_BY_CLASS[t.quant_class[u.row][u.alloc + 1]];
    if (cost > bits || (next_snr - snr > kJumpGain && u.mnr >= 0)) {
      u.open = false;
      --n;
      continue;
    }
    bits -= cost;
    ++u.alloc;
    u.mnr = u.base + next_snr - u.loss;
    if (u.alloc + 1 >= kSteps || t.step_cost[u.row][u.alloc] >= kTerminalCost) {
      u.open = false;
      --n;
      continue;
    }
    heap[n - 1] = key(u.mnr, top);
    std::push_heap(heap.begin(), heap.begin() + n, later);
  }
  return bits;
}

}  // namespace velqa::layer12
