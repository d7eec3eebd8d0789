// Spread of the per-band steps of the quality coder's long granules. The
// model's allowed noise alone gives every band the same noise-to-mask
// ratio, so the decoded signal-to-noise ratio comes out about equal in every
// band. Loud bands show a given noise more readily than that rule says (the
// ear's level discrimination sharpens with level), while the weak upper
// bands are over-served; pulling each band's step towards the granule's mean
// step trades between the two (tuning.h, step_spread).
#pragma once

#include <cmath>
#include <cstdint>

#include "layer3/quality/tuning.h"

namespace velqa::layer3 {

// Moves the steps of the bands `moves` admits towards the width-weighted
// mean step of the bands `counts` admits (those coded at the allowed noise),
// each keeping step_spread of its distance from the mean.
template <typename Width, typename Counts, typename Moves>
void spread_steps(int32_t* steps, int32_t bands, Width width, Counts counts, Moves moves) {
  float sum = 0.0f, weight = 0.0f;
  for (int32_t b = 0; b < bands; ++b) {
    if (!counts(b)) continue;
    sum += static_cast<float>(width(b) * steps[b]);
    weight += static_cast<float>(width(b));
  }
  if (weight <= 0.0f) return;
  const float mean = sum / weight;
  for (int32_t b = 0; b < bands; ++b) {
    if (moves(b))
      steps[b] = static_cast<int32_t>(
          std::lround(mean + QUALITY_TUNING.step_spread * (static_cast<float>(steps[b]) - mean)));
  }
}

}  // namespace velqa::layer3
