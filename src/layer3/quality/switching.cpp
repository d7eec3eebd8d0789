#include "layer3/quality/switching.h"

#include <algorithm>
#include <array>

#include "layer3/granule_loops.h"
#include "layer3/layer3_state.h"

namespace velqa::layer3 {
namespace {

// Below every shift the switched coder allows: it starts from its finest.
constexpr int32_t FINEST_SHIFT = -1000;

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
  // One step for every band (uniform_short_targets), as fine as the
  // granule's high share allows: attacks take bits from the reservoir.
  const SwitchedBudget budget{low, high, high, FINEST_SHIFT};
  const std::array<std::array<float, LONG_BANDS>, 2> unused{};
  return code_switched_channels(s, g, 0, nch, ms, unused, budget, s.quality.cutoff_line, is != 0);
}

}  // namespace velqa::layer3
