#include "layer3/quality_switching.h"

#include <algorithm>
#include <array>

#include "layer3/granule_loops.h"
#include "layer3/layer3_state.h"

namespace velqa::layer3 {
namespace {

// Steps (1.5 dB of noise each) by which short granules are coded finer than
// the long granules around them (castanets: 96 kbit/s -0.680 against -1.263
// at 0, 128 kbit/s -0.364 against -0.358, 256 kbit/s -0.043 against -0.092).
constexpr int32_t SHORT_EXTRA_STEPS = 12;

}  // namespace

bool quality_frame_has_short(const Layer3State& s) {
  return s.block_types[0][0] == kShortBlock || s.block_types[1][0] == kShortBlock;
}

bool quality_short_granule(Layer3State& s, int32_t g, int32_t nch) {
  const auto& types = s.block_types[static_cast<size_t>(g)];
  for (int32_t c = 0; c < nch; ++c)
    s.quality.channel[static_cast<size_t>(c)].block_type = types[static_cast<size_t>(c)];
  return s.quality.channel[0].block_type == kShortBlock;
}

int32_t code_quality_short_granule(Layer3State& s, int32_t g, int32_t nch, int32_t ms, int32_t is,
                                   int32_t low, int32_t high) {
  // Finer than the last long granule (what the budget affords now) by
  // SHORT_EXTRA_STEPS, as far as the granule's high share allows: attacks
  // take bits from the reservoir.
  const SwitchedBudget budget{low, high, high, s.quality.last_lambda - SHORT_EXTRA_STEPS};
  std::array<std::array<float, LONG_BANDS>, 2> ratios{};
  for (int32_t c = 0; c < nch; ++c) {
    const auto& r = s.quality.ratio[static_cast<size_t>(g)][static_cast<size_t>(c)];
    for (int32_t b = 0; b < LONG_BANDS; ++b) ratios[c][b] = r[static_cast<size_t>(b)];
  }
  if (ms) {
    for (int32_t b = 0; b < LONG_BANDS; ++b)
      ratios[0][b] = ratios[1][b] = std::min(ratios[0][b], ratios[1][b]);
  }
  return code_switched_channels(s, g, 0, nch, ms, ratios, budget, s.quality.cutoff_line, is != 0);
}

}  // namespace velqa::layer3
