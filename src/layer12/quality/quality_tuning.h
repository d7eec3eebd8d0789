// The Layer I/II quality coder's tuning: every figure of its decisions that
// the format does not fix, in one record. Levels are in 0.01 dB (the unit of
// the model's signal-to-mask ratios). The measurements behind them are in
// bench/HISTORY.md, section "Layer II quality coder against its peers"
// (named below as "peers"), and in bench/HISTORY.md, section "Layer I/II
// quality coder: tuning notes moved from the source" (named "notes").
#pragma once

#include <cstdint>

namespace velqa::layer12::quality {

struct QualityTuning {
  // Frame mode (quality_stage.cpp).

  // Mask-to-noise ratio every unit must reach for a frame to go without
  // intensity, 0.01 dB (20 dB). Frames that reach only a few dB in stereo
  // sound better with the bits intensity frees. Chosen from 15, 20 and 30 dB
  // on the six clips together; "peers", its grid of 27 settings.
  int32_t enough_mnr = 2000;
  // Weight of an intensity subband's stereo image error, 0.01 dB: the error
  // counts as noise 12 dB above its level against the mask (the decoded
  // channels keep their energies, but what the image loses is heard more
  // readily than noise). Chosen from 0, 6 and 12 dB; "peers", the same grid.
  int32_t image_weight = -1200;
  // Demand of content below the mask in the allocation order, as a divisor
  // of its distance below it: a third, so that spare bits reach it before
  // the content above the mask is coded far beyond need. Chosen from 3, 4
  // and 6; "peers", the same grid.
  int32_t quiet_divisor = 3;

  // Allocation (quality_allocation.cpp, quality_stage.cpp).

  // A step of more than this gain, 0.01 dB (30 dB), is a jump to a much
  // finer quantizer (the tables' jumps from 3 to 15 levels and beyond); it is
  // taken only while the unit's noise is still heard. "notes".
  int32_t jump_gain = 3000;
  // Warm starts of the allocation begin this far below the water level of
  // the previous frame (or of the frame's stereo trial), 0.01 dB. Speed only:
  // a warm start gives the plain allocation's result (a test holds it to
  // that). "notes".
  int32_t warm_margin = 300;

  // Scalefactor selection (quality_scalefactors.cpp).

  // Noise a part may carry above what its own scalefactor gives, unheard,
  // 0.01 dB: after a louder part the ear is masked for a while (post-masking,
  // 4 dB), before one hardly (pre-masking, 2 dB). One part is 384 samples
  // (8.7 ms at 44.1 kHz). "peers", the sharing rule against sharing only
  // equal indices and sharing whatever the levels.
  int32_t post_allowance = 400;
  int32_t pre_allowance = 200;
  // Exchange rate of side bits against heard noise, bits per dB: a quantizer
  // step of about 6 dB costs about 36 bits. "notes".
  int32_t noise_bits_per_db = 6;

  // Intensity (quality_scalefactors.cpp).

  // An intensity sum below this share of the channels' summed energies has
  // cancelled (anti-phase content): the louder channel is coded instead.
  // "notes".
  double cancelled_sum = 0.25;
  // Floor of the share of a channel that intensity misses, 2 (1 - rho), as
  // energy ratio: -60 dB, where the image error no longer matters. "notes".
  double image_floor = 1e-6;
};

inline constexpr QualityTuning TUNING{};

}  // namespace velqa::layer12::quality
