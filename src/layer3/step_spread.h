// Spread of the per-band steps of the quality coders. The model's allowed
// noise alone gives every band the same noise-to-mask ratio, so the decoded
// signal-to-noise ratio comes out about equal in every band. Loud bands show
// a given noise more readily than that rule says (the ear's level
// discrimination sharpens with level), while the weak upper bands are
// over-served; pulling each band's step towards the granule's mean step
// trades between the two. Measured by PEAQ over the six test clips at 96,
// 128, 160 and 192 kbit/s (mean and worst clip), with 256 and 320 kbit/s
// unchanged within the model's noise; 0.5 and 0.7 measured lower than 0.6.
#pragma once

#include <cmath>
#include <cstdint>

namespace velqa::layer3 {

// Fraction of a band's distance from the mean step that it keeps.
inline constexpr float STEP_SPREAD = 0.6f;

// `step` moved towards `mean` (the width-weighted mean step of the bands
// that are coded at the allowed noise).
inline int32_t spread_step(int32_t step, float mean) {
  return static_cast<int32_t>(std::lround(mean + STEP_SPREAD * (static_cast<float>(step) - mean)));
}

}  // namespace velqa::layer3
