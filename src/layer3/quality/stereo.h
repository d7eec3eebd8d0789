// The quality coder's stereo decisions (stereo.cpp): left/right or mid/side
// per frame by the bits each needs at the mask, the side bands kept for the
// stereo image, and intensity stereo where the budget is short.
#pragma once

#include <cstdint>

#include "layer3/quality/quality_state.h"

namespace velqa::layer3 {

struct Layer3State;

// Least energy of a band: ratios of energies stay defined.
inline constexpr float ENERGY_FLOOR = 1e-12f;
// Energy of lines [start, start + width) of x (an even width), plus the
// floor.
float band_energy(const float* x, int32_t start, int32_t width);

// Mid/side (1) or left/right (0) for granules [first, end) of the frame,
// from the model's ratios of the frame (QualityState::ratio).
// Leaves the demands of the frame's louder and quieter principal channels
// over the stream's own band in q (QualityState::frame_first_demand) for
// quality_narrow_band.
int32_t quality_choose_stereo(Layer3State& s, int32_t first, int32_t end);
// The frame's coded band (q.cutoff_line) from the running share of the
// quieter principal channel's demand in the louder one's, after
// quality_choose_stereo over `granules` granules; the own band where the
// stream may not narrow it.
void quality_narrow_band(QualityState& q, int32_t granules);
// Intensity stereo (1) for the frame, or none (0).
int32_t quality_choose_intensity(const Layer3State& s);
// The frame's stereo on a granule loaded left/right into the channel
// records (energies and allowed noise per band): with `is` the intensity
// sums in the first channel and the positions in the second from
// q.is_band on, with `ms` mid and side below it, both taking the smaller
// allowed noise of left and right (safe for either output; a side band that
// places a source off the centre keeps its noise under its own energy).
void quality_stereo_granule(QualityState& q, int32_t nch, int32_t ms, int32_t is);

}  // namespace velqa::layer3
