// Tuning of the Layer III quality coder: every value the coder's sound was
// measured for, in one record. Each field says its unit, why it has its
// value, and where it was measured: "Bench:" names a section of
// bench/HISTORY.md (the Layer III quality coder's rounds, and its section
// "Layer III quality coder: tuning notes moved from the source", called
// "notes" below, which keeps the figures these comments used to carry).
// What the standard fixes or the arithmetic implies stays a named constant
// beside the code that uses it.
#pragma once

#include <array>
#include <cstdint>

namespace velqa::layer3 {

// A point of the bandwidth curve: upper frequency by bitrate per channel.
struct QualityBandwidthPoint {
  int32_t kbps;  // bitrate per channel, kbit/s
  int32_t hz;    // upper audio frequency coded, Hz
};

// A point of the wide image's narrowing: the band's factor by bitrate per
// channel.
struct QualityNarrowPoint {
  int32_t kbps;  // bitrate per channel, kbit/s
  float factor;  // coded band at the whole narrowing over the own band
};

// Where intensity stereo begins, by bitrate per channel.
struct QualityIntensityBound {
  int32_t below_kbps;  // applies below this bitrate per channel, kbit/s
  int32_t hz;          // lowest frequency coded as intensity stereo, Hz
};

// A point of the headroom limiter's ceiling by bitrate per channel.
struct QualityCeilingPoint {
  int32_t kbps;  // bitrate per channel, kbit/s
  float share;   // largest input peak passed unchanged, share of full scale
};

struct Layer3QualityTuning {
  // --- Bandwidth (setup.cpp) ---

  // Upper frequency by bitrate per channel, linear between the points: the
  // band a listener misses least when bits are short. Bench: "Layer III
  // quality coder" (the first round), and the knobs of "The 192 kbit/s gap
  // against lame" (bandwidth 16 / 17 / 18 / 20 kHz against 19).
  std::array<QualityBandwidthPoint, 11> bandwidth_by_rate = {{{16, 6000},
                                                              {24, 8000},
                                                              {32, 11000},
                                                              {40, 13500},
                                                              {48, 16000},
                                                              {56, 16000},
                                                              {64, 17500},
                                                              {80, 18000},
                                                              {96, 19000},
                                                              {112, 19500},
                                                              {128, 20000}}};
  // Most of the band below half the sampling rate that is coded, percent:
  // the top is left to the decoders' own roll-off. Bench: "Layer III quality
  // coder" (the first round).
  int32_t coded_band_percent = 95;
  // A wide image narrows the band (MPEG-1 joint stereo, constant bitrate,
  // the coder's own bandwidth): where the left and right channels hold
  // different sounds, no rotation of them (mid/side or a pan) leaves one
  // channel nearly empty, the frame codes two channels on a budget set for
  // one and a little, and the bits of the top bands serve the lower ones
  // better. The measure is the demand of the pair's quieter principal
  // channel over the louder one's (perceptual entropy of the eigenvalues of
  // each band's left/right covariance at the allowed noise, over the
  // stream's own band, running means over wide_share_granules granules):
  // no narrowing up to wide_share_from, the whole of it from
  // wide_share_full (ratios; the set's clips at 32 kbit/s per channel:
  // 0.01 and 0.03 the near-mono ones, 0.11 castanets (95 % of its frames
  // under 0.16), 0.31 and 0.33 the two orchestral ones (95 % over 0.25); a
  // single panned source: 0). Bench: "Wide stereo at 32 kbit/s per channel".
  float wide_share_from = 0.15f;
  float wide_share_full = 0.3f;
  int32_t wide_share_granules = 40;
  // The band's factor at the whole narrowing, by bitrate per channel, linear
  // between the points, none from the last one on: 11 kHz to 8 kHz at 32
  // kbit/s per channel (the wide clips graded 8 kHz best of 8-12 kHz, the
  // others lose under it, which the share keeps from them); at 40 kbit/s per
  // channel no band from 9 to 13.5 kHz graded better than another. Bench: as
  // wide_share_from.
  std::array<QualityNarrowPoint, 2> wide_band_by_rate = {{{32, 0.727f}, {40, 1.0f}}};
  // The narrowing stops at this frequency, Hz: under some 8 kHz the grade's
  // own bandwidth measure no longer sees the band, and read narrower bands
  // as better on every clip (a quirk of the instrument, not of the sound).
  // Bench: as wide_share_from.
  int32_t wide_band_floor_hz = 8000;
  // The signal-chosen bandwidth (narrow_band.cpp): at an MPEG-2 rate and a
  // constant bitrate of at most narrow_band_max_kbps in all (kbit/s), a
  // stream codes the bandwidth of half its bitrate (6 kHz at 32 kbit/s
  // mono, against 11 kHz) while the running mean level of its granules'
  // band between the two bandwidths, against the granule's whole energy,
  // stays under narrow_level_db (dB). Such a band holds well under 1 % of
  // the energy and asks for about half the bits; speech, a distant
  // orchestra and a wide mix code better without it, a harpsichord or drums
  // better with it. Stereo at 48 and 64 kbit/s (mid/side gives the mid
  // channel more than its half) lost 0.1 to 0.4 on the darker clips with
  // it, hence a bound on the whole stream's bitrate. Bench: "The MPEG-2
  // rates' lowest bitrates: a bandwidth the signal chooses".
  int32_t narrow_band_max_kbps = 32;
  // Lowest sampling rate (Hz) of the rule: at 16 kHz the band between 6 kHz
  // and the 7.6 kHz cut-off is narrow, and the six clips coded mono at 32
  // kbit/s gained 0.04 on the mean but castanets lost 0.07. Bench: as
  // narrow_band_max_kbps.
  int32_t narrow_band_min_rate = 22050;
  float narrow_level_db = -24.0f;
  // Half the width of the band around narrow_level_db that keeps the last
  // choice (dB), so that a level near it does not flip the bandwidth
  // (-23 to -25 dB, 2 and 3 dB and 80 granules measured alike).
  float narrow_hysteresis_db = 3.0f;
  // Granules the running mean averages plainly over (then weighs each new
  // one by its inverse): about a second at 22.05 and 24 kHz.
  int32_t narrow_mean_granules = 40;
  // A granule's level counts at most this far down (dB): a band all but
  // empty in one granule does not outweigh the others.
  float narrow_floor_db = -50.0f;
  // Granules with less energy than this per channel (squared 16-bit units
  // summed over the lines, about 1.3 units RMS a line) do not vote: pauses
  // and fades carry no evidence of the signal's upper band.
  float narrow_quiet_energy = 1000.0f;

  // --- Stereo (stereo.cpp, frame_loops.cpp) ---

  // Mid/side unless left/right needs less than 1 / stereo_bias of its bits
  // (ratio of bit demands): noise that follows the image measured better
  // than the bit count alone says; a one-sided signal still goes left/right
  // (its quiet channel's small allowed noise makes mid/side far dearer).
  // Bench: "Layer III quality coder" (always mid/side and the plain bit count
  // measured worse), the knobs of "The 192 kbit/s gap against lame".
  float stereo_bias = 1.6f;
  // A band whose left and right levels differ by more than this energy
  // ratio (2 dB) holds a source off the centre, placed by its side channel.
  // Bench: "fourth round", item 2; notes, "The side channel".
  float image_level_ratio = 1.585f;
  // Such a side band is coded with its noise at most this share of its
  // energy (3 dB under it), so that it is not dropped and its source does not
  // move to the centre. Bench: as image_level_ratio.
  float side_image_noise = 0.5f;
  // At the MPEG-2 rates (no intensity stereo) below this bitrate per channel
  // (kbit/s), side bands take the pair's allowed noise like any other: at 16
  // kbit/s per channel the bits kept for them cost more below than the
  // image gained (stereo clips at 32 kbit/s: 22.05 kHz +0.018, 24 kHz
  // +0.014, 16 kHz +0.007 on the mean, castanets most, no clip worse);
  // at 24 and 32 kbit/s per channel at 24 kHz the orchestra lost 0.02-0.03
  // without them. Bench: "The MPEG-2 rates' lowest bitrates: a bandwidth the signal
  // chooses", "The side bands at 16 kbit/s per channel".
  int32_t side_image_from_kbps = 24;
  // Intensity stereo (MPEG-1 joint stereo) from these frequencies up, by
  // bitrate per channel, highest bitrate first; none from 64 kbit/s per
  // channel on, where kept side bands also hold their noise whatever the
  // offset (QualityState::hold_side_image). Bench: "Layer III quality coder"
  // (the first round: intensity stereo at 96 and 80 kbit/s), "fourth round",
  // item 3; notes, "The side channel".
  std::array<QualityIntensityBound, 4> intensity_bounds = {
      {{64, 13500}, {56, 11000}, {48, 9000}, {40, 7000}}};
  // A frame goes intensity only while the budget is short: the last
  // granule's offset above this (steps; -8 is 9 dB under the mask). Bench:
  // notes, "Intensity stereo".
  int32_t intensity_offset_above = -8;
  // Largest gain of an intensity sum, amplitude factor: where left and right
  // nearly cancel in L + R, the gain that restores their energies would
  // raise the sum's coding noise with it. Bench: notes, "Intensity stereo".
  float intensity_gain_cap = 2.0f;
  // Intensity stereo at the MPEG-2 rates (joint stereo; the second channel's
  // scalefactors carry the positions, the first channel the louder side's
  // level): from these frequencies up, by bitrate per channel, highest
  // bitrate first; none from the first row's bitrate on, nor in a row of
  // 0 Hz. At 16 kbit/s per channel no bound gained (the mark that starts
  // the decoders' intensity region, long_granule.cpp, costs the second
  // channel some 50 bits a granule); at 24 kbit/s per channel 5.5 kHz
  // gained most (stereo clips at 48 kbit/s, four alignments, mid/side
  // frames only: 22.05 kHz +0.027, 24 kHz +0.042 on the mean, wide most, no
  // clip worse beyond 0.004). Bench: "Intensity stereo at the MPEG-2 rates'
  // lowest bitrates".
  std::array<QualityIntensityBound, 2> lsf_intensity_bounds = {{{28, 5500}, {20, 0}}};
  // ... and from this sampling rate (Hz) on: at 16 kHz the castanets lost
  // 0.025 at 48 kbit/s. Bench: as lsf_intensity_bounds.
  int32_t lsf_intensity_min_rate = 22050;
  // Largest level difference of an MPEG-2 position, 3 dB steps: the fields
  // of bands 14..20 hold positions up to 6 (their 3 bits mark an illegal
  // one with 7), so both sides reach 9 dB.
  int32_t lsf_intensity_max_step = 3;
  // Allowed noise of an MPEG-2 intensity sum, share of the pair's: its noise
  // reaches the louder side in full, where mid/side halves it (3 dB), and
  // the bands keep the margin of their mid/side neighbours (22.05 kHz, 32
  // kbit/s, an early form: +0.006 on the mean against the whole share).
  // Bench: as lsf_intensity_bounds.
  float lsf_intensity_noise_share = 0.5f;
  // An MPEG-2 frame goes intensity only when the side bands from the bound
  // on ask for more than this (bits, the stereo decision's demand): where
  // they are dropped anyway the positions and the mark only cost bits
  // (ungated, 48 kbit/s: 22.05 kHz 0.04 under the gated form and 0.011
  // under none, 24 kHz 0.04 under the gated form).
  // Bench: as lsf_intensity_bounds.
  float lsf_intensity_side_bits = 0.0f;

  // --- Allowed noise (frame_loops.cpp) ---

  // Exponent applied to the model's masking ratios (allowed noise over
  // energy): its extreme signal-to-mask ratios are trusted less. Bench: the
  // knobs of "The 192 kbit/s gap against lame" (0.7 / 0.9 / 1.0 against 0.8).
  float mask_exponent = 0.8f;
  // Pre-echo guard of long granules: the quiet part before an attack may
  // hide noise up to this multiple of its share of the window's energy...
  float pre_echo_tolerance = 2.0f;
  // ... and the allowed noise falls at most to this factor (17 dB). Bench:
  // "Layer III quality coder" (castanets with and without the guard), "third
  // round", items 1 and 4.
  float pre_echo_floor = 0.02f;

  // Post-masking and steady bands, below post_mask_below_kbps per channel
  // (kbit/s): a band's allowed noise is at least post_mask_share of the same
  // band's energy in the channel's last long granule (10 dB under it), but
  // at most post_mask_cap of its own (3 dB under it), except in granules the
  // pre-echo guard holds back. Above, the grade did not move. Bench:
  // bench/README.md, "Sound rounds", round 3.
  float post_mask_share = 0.1f;
  float post_mask_cap = 0.5f;
  int32_t post_mask_below_kbps = 80;

  // --- The granule's share of the bits (frame_loops.cpp) ---

  // A granule's share: mean share x (its demand / the running mean
  // demand)^demand_exponent, so hard granules borrow and easy ones lend.
  // Bench: "Layer III quality coder" (the first round), the knobs of "The 192
  // kbit/s gap against lame" (0 / 0.3 / 0.5 / 1.0 against 0.7).
  float demand_exponent = 0.7f;
  // Share of the reservoir above half its room that one granule spends.
  // Bench: the knobs of "The 192 kbit/s gap against lame" (0.1 / 0.6).
  float surplus_share = 0.3f;
  // A granule may take its mean share and this fraction of the rest of the
  // frame's bits and the reservoir, so that it never empties the reservoir
  // alone; in an MPEG-2 frame the start and short granules of an attack take
  // all of it (the reservoir there holds less than one mean share from 64
  // kbit/s on). Bench: "fifth round", "MPEG-2 rates: attacks may spend the
  // whole reservoir"; "fourth round", item 1 (2/5, 4/5 and 1 measured);
  // notes, "The granule's share".
  int32_t spare_share_num = 3;
  int32_t spare_share_den = 5;
  // The running mean of demand starts from the mean share and averages
  // plainly over this many granules (then weighs each new one by its
  // inverse): one granule's demand alone set it far off for a second.
  // Bench: "third round", item 1.
  int32_t demand_mean_granules = 20;
  // One granule enters the running mean with at most this multiple of it.
  // Bench: notes, "The granule's share".
  float demand_cap = 4.0f;

  // --- The offset search (frame_loops.cpp) ---

  // Offsets searched, steps of 1.13 dB of noise against the mask (72 dB
  // under to 108 dB over it). Bench: notes, "The offset search".
  int32_t offset_min = -64;
  int32_t offset_max = 96;
  // First step of the bracket around the previous granule's offset (steps;
  // it doubles). Bench: notes, "The offset search".
  int32_t offset_bracket = 4;
  // The estimate (from the band maxima) learns the ratio of exact to
  // estimated bits from granules estimated above this many bits...
  int32_t estimate_min_bits = 50;
  // ... by this weight per granule (a running mean) ...
  float estimate_rate = 0.1f;
  // ... from ratios clamped to this range. Bench: notes, "The offset search".
  float estimate_ratio_min = 0.5f;
  float estimate_ratio_max = 2.0f;
  // One offset finer is tried when the bits left under the target exceed
  // this fraction's inverse of the bits (1/40: a step costs some 3 %).
  // Bench: notes, "The offset search".
  int32_t finer_step_fraction = 40;

  // --- Long granules (long_granule.cpp, huffman_layout.cpp) ---

  // A band's step coarser than asked weighs this many finer ones in the
  // scalefactor choice's waste (lines x steps). Bench: the knobs of "The 192
  // kbit/s gap against lame" (2 / 8 against 4).
  int32_t coarse_penalty = 4;
  // Share of a band's distance from the granule's mean step that the band
  // keeps (the loud bands show noise more readily than the model says, the
  // weak upper bands are over-served). Bench: "second round"; notes, "Step
  // spread".
  float step_spread = 0.6f;
  // The layout's region splits tried while the offset is searched: region 0
  // at these shares of the big-value bands, region 1 at region1_share (the
  // chosen quantization then takes the cheapest of every split). Bench:
  // "third round", item 2.
  std::array<float, 2> region0_shares = {0.25f, 0.4f};
  float region1_share = 0.75f;

  // --- Short granules (switched_granule.cpp) ---

  // Steps finer than the rest for short bands 0 and 1 (0-920 Hz at 44.1
  // kHz): their lines are each about a critical band wide, so noise spread
  // evenly over them lands where the signal is weak. Bench: "fourth round",
  // item 4; notes, "Short granules".
  std::array<int32_t, 2> short_low_band_steps = {8, 4};

  // --- Attack detector (block_switching.cpp) ---

  // Sub-blocks of the high-passed input whose energies are compared,
  // samples.
  int32_t attack_block = 64;
  // Sub-blocks of the recent past the new one is compared with.
  int32_t attack_history = 8;
  // Energy jump against the past's mean that counts as an attack (ratio).
  // Bench: "Block switching in the quality coder"; the knobs of "The 192
  // kbit/s gap against lame" (5 / 10 / 40); "fourth round", item 1 (10, 40).
  float attack_ratio = 20.0f;
  // Smallest sub-block energy that may be an attack (squared 16-bit units
  // summed over the sub-block: its high-passed samples at 40 units RMS).
  // Bench: "Block switching in the quality coder".
  float attack_floor = 64.0f * 40.0f * 40.0f;
  // Samples the detector's segments move later with the next call at hand:
  // a click in a call's first samples then goes to the short granule before
  // it. Bench: "fifth round", "The coder holds one call back"; notes,
  // "Attack look-ahead".
  int32_t attack_ahead = 96;

  // --- Headroom on loud input (limiter.cpp) ---

  // Largest input peak passed unchanged, share of full scale, by bitrate per
  // channel, linear between the points and held beyond them: band limiting
  // and coding noise lift a decoded peak over its input's, the more the
  // fewer the bits (the MPEG-2 rates' 16 and 24 kbit/s per channel most).
  // Bench: bench/README.md, "Sound rounds", rounds 1, 3 and 4 (decoded
  // clipped samples on loud masters against lame).
  std::array<QualityCeilingPoint, 3> limit_ceiling_by_rate = {
      {{16, 0.75f}, {32, 0.83f}, {128, 0.95f}}};
  // Samples over which the gain falls before a peak (1.5 ms at 44.1 kHz,
  // within the peak's own pre-masking; a multiple of the limiter's 16-sample
  // blocks), and the
  // time constant of its return to 1 after it (46 ms at 44.1 kHz, within the
  // post-masking of the peak). Bench: as limit_ceiling_by_rate.
  int32_t limit_attack_samples = 64;
  int32_t limit_release_samples = 2048;
};

inline constexpr Layer3QualityTuning QUALITY_TUNING{};

}  // namespace velqa::layer3
