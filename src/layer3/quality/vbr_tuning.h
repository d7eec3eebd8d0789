// Tuning of the quality coder's variable bitrate: what a level means, in one
// record beside the coder's own (tuning.h). Each field says its unit and why;
// "Bench:" names the section of bench/README.md where it was measured.
#pragma once

#include <array>
#include <cstdint>

namespace velqa::layer3 {

struct Layer3VbrTuning {
  // Allowed noise of each level against the model's, dB (negative: under
  // the mask), linear between levels for a fraction. Spaced so that the
  // levels' mean bitrates over the shared clips step evenly from above the
  // peer's best level to about its -V 7, where noise over the mask starts to
  // cost a grade fast. Bench: "Layer III variable bitrate (PEAQ)" (noise -15 to +6 dB
  // against mean bitrate and grade).
  std::array<float, 10> noise_db_by_level = {-11.25f, -8.5f, -7.5f, -6.5f, -5.0f,
                                             -3.5f,   -2.0f, -0.5f, 1.0f,  1.4f};
  // A one-channel stream's allowed noise against the level's, dB. A
  // two-channel stream codes each mid/side band at the smaller allowed noise
  // of left and right, finer than the level says; one channel has no such
  // margin, and at the same level it graded 0.1 to 0.5 lower than the
  // two-channel clips (mono downmixes of them, levels 3 to 9). 2 dB less
  // noise gives it their grade. Bench: "Layer III variable bitrate (PEAQ)".
  float mono_noise_db = -2.0f;
  // Levels a stream may take (the scale's ends; an average bitrate may take
  // the level beyond them to these bounds, in noise dB).
  float lowest_level = 0.0f;
  float highest_level = 9.0f;
  float abr_lowest_noise_db = -20.0f;
  float abr_highest_noise_db = 24.0f;
  // Upper audio frequency by level (Hz), linear between the points: the
  // smaller levels give up the top octave's last kilohertz first. Bench:
  // "Variable bitrate".
  std::array<int32_t, 10> bandwidth_by_level = {20000, 20000, 20000, 19500, 19000,
                                                18500, 18000, 17500, 17000, 16000};
  // A short granule (an attack) may take this multiple of the running mean
  // of long granules' bits: short granules are coded by budget, not by
  // noise, and this is about what an attack took at constant bitrates at
  // the level's mean. Bench: "Layer III variable bitrate (PEAQ)".
  float short_share = 3.0f;
  // The first granule of an MPEG-1 frame may take this share of the most
  // the frame can hold (its largest slot and the reservoir), the second the
  // rest: where the frames reach the largest slot, 2/3 left the second
  // granule too little (its noise far over the level's, an attack's loud
  // granule most: castanets at levels 0 and 1 -0.07 and -0.04). Bench:
  // "Layer III variable bitrate (PEAQ)".
  int32_t first_granule_share_num = 1;
  int32_t first_granule_share_den = 2;
  // Weight of one granule in the running mean of long granules' bits.
  float long_mean_rate = 0.05f;
  // Average bitrate: weight of one frame in the running mean of its bits,
  // and the noise change (dB) per doubling of that mean over the target,
  // applied per frame. Bench: "Layer III variable bitrate (PEAQ)", the average bitrate runs.
  float abr_mean_rate = 0.05f;
  float abr_db_per_octave = 0.15f;
  // Weight of the whole stream's excess (bits over the target, in frames'
  // worth) per frame: pulls the mean back when the level has drifted.
  float abr_total_db_per_frame = 0.02f;
  // Post-masking (tuning.h, post_mask_share) by level: none up to
  // post_mask_from_level, the constant bitrates' full share from
  // post_mask_full_level, linear between (no jump in size at a fraction).
  // It lifts the small levels' grade at their size by 0.05-0.09 and the
  // larger ones' by less than the noise. Off for an average bitrate (its
  // level moves). Bench: "Layer III variable bitrate (PEAQ)".
  float post_mask_from_level = 5.0f;
  float post_mask_full_level = 6.0f;
};

inline constexpr Layer3VbrTuning VBR_TUNING{};

}  // namespace velqa::layer3
