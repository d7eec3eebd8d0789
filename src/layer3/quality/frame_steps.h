// The quality coder's frame-loop steps that the variable-bitrate loops share
// with the constant-bitrate ones (frame_loops.cpp).
#pragma once

#include <cstdint>

namespace velqa::layer3 {

struct Layer3State;

// The model for granule g, its masking ratios kept for the frame.
void quality_run_model(Layer3State& s, int32_t g);
// Loads granule g of the channels as left/right or mid/side (ms), with
// intensity stereo (is), energies and allowed noise; of a short granule
// only what later granules read (its cut-off, the guard's and the
// post-masking's histories).
void quality_load_granule(Layer3State& s, int32_t g, int32_t ms, int32_t is);
// Codes the loaded granule at the allowed noise when that fits `high` bits,
// else at the finest offset that does; returns the bits.
int32_t quality_code_at_mask(Layer3State& s, int32_t nch, int32_t high);
// Codes the loaded long granule to its share of the bits, as the constant
// bitrates do: `mean` bits scaled by its demand against the running mean,
// within low..high, with the reservoir's bits beyond the mean shares.
void quality_code_to_share(Layer3State& s, int32_t nch, int32_t low, int32_t high, int32_t mean,
                           int32_t reservoir);
// The most bits an MPEG-1 granule may take of `most` with `used` of them
// spent by the frame's earlier granule: the mean share and part of the
// spare, the first granule leaving the second at least its mean.
int32_t quality_granule_high(int32_t most, int32_t used, int32_t mean, bool first, int32_t nch);
// Writes the coded channels of granule g; returns the bits written.
int32_t quality_write_granule(Layer3State& s, int32_t g, int32_t nch);

}  // namespace velqa::layer3
