// Quality coder allocation: greedy over quantizer steps. Each step goes to the
// unit whose mask-to-noise ratio is worst and that can pay for it; a unit that
// cannot is closed, and the bits go on to the others, so the frame is spent
// down to the last step any unit can afford.
#include "layer12/quality_coder.h"

namespace velqa::layer12 {
namespace {

// A step of more than this gain (0.01 dB) is a jump to a much finer
// quantizer; it is taken only while the unit's noise is still heard.
constexpr int32_t kJumpGain = 3000;

}  // namespace

int32_t allocate_units(const Layer12State& s, QualityUnit* units, int32_t count, int32_t bits) {
  const AllocTableDesc& t = ALLOC_TABLES[s.alloc_table_index];
  for (;;) {
    int32_t best = -1;
    for (int32_t i = 0; i < count; ++i) {
      if (units[i].open && (best < 0 || units[i].mnr < units[best].mnr)) best = i;
    }
    if (best < 0) return bits;
    QualityUnit& u = units[best];
    const int32_t cost = t.step_cost[u.row][u.alloc] + (u.alloc == 0 ? u.extra : 0);
    const int32_t snr = SNR_BY_CLASS[t.quant_class[u.row][u.alloc]];
    const int32_t next_snr = SNR_BY_CLASS[t.quant_class[u.row][u.alloc + 1]];
    if (cost > bits || (next_snr - snr > kJumpGain && u.mnr >= 0)) {
      u.open = false;
      continue;
    }
    bits -= cost;
    ++u.alloc;
    u.mnr = u.base + next_snr - u.loss;
    if (u.alloc + 1 >= kSteps || t.step_cost[u.row][u.alloc] >= kTerminalCost) u.open = false;
  }
}

}  // namespace velqa::layer12
