// Tuning of the quality coder's variable bitrate: what a level means, in one
// record beside the coder's own (tuning.h). Each field says its unit and why;
// "Bench:" names the section of bench/README.md where it was measured.
#pragma once

#include <array>
#include <cstdint>

namespace velqa::layer3 {

struct Layer3VbrTuning {
  // Allowed noise of each level against the model's, dB (negative: under
  // the mask), linear between levels for a fraction. Levels 3 to 9 are
  // spaced so that their mean bitrates over the shared clips step evenly
  // down to about the peer's -V 7, where noise over the mask starts to cost
  // a grade fast. From -13 to -8.5 dB the basic model is saturated (0.08 to
  // 0.125 in no order), so levels 0 to 2 sit where the measured grades fall
  // with the level, level 0 above the peer's best level in size (finer
  // noise graded no better there). Bench: "Layer III variable bitrate
  // (PEAQ)" (noise -15 to +6 dB against mean bitrate and grade, and the
  // sweep of -13 to -6.5 dB).
  std::array<float, 10> noise_db_by_level = {-11.25f, -8.5f, -7.5f, -6.5f, -5.0f,
                                             -3.5f,   -2.0f, -0.5f, 1.0f,  1.4f};
  // A one-channel stream's allowed noise against the level's, dB. A
  // two-channel stream codes each mid/side band at the smaller allowed noise
  // of left and right, finer than the level says; one channel has no such
  // margin, and at the same level it graded 0.1 to 0.5 lower than the
  // two-channel clips (mono downmixes of them, levels 3 to 9). 2 dB less
  // noise gives it their grade. Bench: "Layer III variable bitrate (PEAQ)".
  float mono_noise_db = -2.0f;
  // Levels a stream may take (the scale's ends).
  float lowest_level = 0.0f;
  float highest_level = 9.0f;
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
  // rest. Where the frames reach the largest slot (castanets at levels 0
  // and 1) the two models disagree: half graded better with the basic
  // model (+0.015 at level 0, +0.07 at -13 dB) and worse with the advanced
  // one (-0.10 at both); leaving the second granule the running mean of
  // long granules' bits did the opposite. Bench: "Layer III variable
  // bitrate (PEAQ)".
  int32_t first_granule_share_num = 2;
  int32_t first_granule_share_den = 3;
  // Weight of one granule in the running mean of long granules' bits.
  float long_mean_rate = 0.05f;
  // Average bitrate: it codes as the constant bitrate of its target (band,
  // intensity stereo, post-masking, each granule's share by its demand),
  // with each frame the smallest slot that holds it. The stream's bits
  // under the target (over: negative) join a granule's mean share spread
  // over abr_excess_granules granules; the mean share stays within
  // abr_least_share to abr_most_share of the target's. Steering a level's
  // noise instead graded below the constant bitrate of the same size
  // (--abr 128 -0.364 against -0.256: wide_stereo -1.564 against -1.034;
  // the noise swung 4-7 dB within a clip). Over 16 granules with no upper
  // bound the mono speech clip (it cannot spend 192 kbit/s: long pauses)
  // drew shares of several targets and fell to -1.385 at --abr 192; 2
  // targets at most keep it at 0.142. Holding the unspent bits to a few
  // reservoirs instead cost it 0.01-0.05. Bench: "Layer III variable bitrate
  // (PEAQ)", the average bitrate runs; HISTORY.md, "The average bitrate
  // codes as the constant bitrate of its size".
  float abr_excess_granules = 32.0f;
  float abr_least_share = 0.25f;
  float abr_most_share = 2.0f;
  // An attack (a short granule, coded by budget) draws at most on the
  // target's slot and this share of a full reservoir (reservoirs), about
  // what the constant bitrate of the target holds. With the largest slot's
  // bits within reach castanets took -0.772 at --abr 96 against -0.392 at
  // 96 kbit/s (one alignment); four alignments, castanets at --abr 96 / 128
  // / 192: 1 reservoir -0.524 / -0.255 / -0.028, 0.75 -0.439 / -0.240 /
  // -0.021, 0.5 -0.403 / -0.267 / -0.029 (constant bitrates -0.403 /
  // -0.245 / -0.023). The reservoir at the moment (near empty, as the
  // frames take the smallest slot) was too tight: -0.443 at --abr 128.
  // Bench: as abr_excess_granules.
  float abr_attack_reservoirs = 0.75f;
  // An average bitrate's level (the tag's quality field) is the one this
  // line gives for its target: the levels' mean bitrates over the shared clips (two channels,
  // mostly 44.1 kHz) fall by about 9.3 dB of noise per halving, through 119 kbit/s at -2 dB (level
  // 6); a target of one channel counts 1.5 times (one channel took about 2/3 of two's bits at the
  // same level). Without it an average bitrate started at level 4 and coded level 0's band (20 kHz)
  // at every target: at 96 and 128 kbit/s -1.155 and -0.443 on the mean, with it -0.901 and -0.393.
  // Bench: "Layer III variable bitrate (PEAQ)", the average bitrate runs.
  float abr_start_kbps = 119.0f;
  float abr_start_noise_db = -2.0f;
  float abr_start_db_per_octave = -9.3f;
  float abr_mono_weight = 1.5f;
  // Post-masking (tuning.h, post_mask_share) by level: none up to
  // post_mask_from_level, the constant bitrates' full share from
  // post_mask_full_level, linear between (no jump in size at a fraction).
  // It lifts the small levels' grade at their size by 0.05-0.09 and the
  // larger ones' by less than the noise. (An average bitrate takes the
  // constant bitrate's at its target.) Bench:
  // "Layer III variable bitrate (PEAQ)".
  float post_mask_from_level = 5.0f;
  float post_mask_full_level = 6.0f;
};

inline constexpr Layer3VbrTuning VBR_TUNING{};

}  // namespace velqa::layer3
