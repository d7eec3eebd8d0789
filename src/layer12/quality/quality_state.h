// Per-stream state of the Layer I/II quality coder, by lifetime: its set-up
// choices, the warm-start levels carried from frame to frame and the per-call
// scratch of its allocation, scalefactor selection and intensity stages.
// Indexed by allocation entry e = 2 * subband + channel. quality_setup makes
// it and hangs it on the stream's Layer12State; reference streams carry none.
#pragma once

#include <array>
#include <cstdint>

#include "layer12/alloc_tables.h"

namespace velqa::layer12::quality {

inline constexpr int32_t QUALITY_ENTRIES = ENTRIES;
inline constexpr int32_t SUBBANDS = 32;
inline constexpr int32_t QUALITY_BOUNDS = SUBBANDS + 1;  // joint bounds 0..32 (32: no intensity)
inline constexpr int32_t QUALITY_COLD_LEVEL = 100000;    // below any ratio: no warm start
// QualityScratch::frame_part while a whole call is allocated (Layer II).
inline constexpr int32_t WHOLE_CALL = -1;

// One allocation decision of the quality allocator: an entry, or in joint
// frames an intensity subband (its channel-0 entry, both channels' scalefactors).
struct QualityUnit {
  int32_t e = 0;
  int32_t row = 0;    // allocation class k of the subband
  int32_t base = 0;   // demand before any step: negated signal-to-mask ratio, 0.01 dB
  int32_t extra = 0;  // bits of the first step beyond its samples (scfsi, scalefactors)
  int32_t loss = 0;   // noise the scalefactor sharing adds where heard, 0.01 dB
  int32_t alloc = 0;  // allocation index reached
  int32_t mnr = 0;    // mask-to-noise ratio at `alloc`, 0.01 dB (smaller = worse)
  int32_t image = 0;  // intensity: the stereo image error against the mask, 0.01 dB
  bool open = false;  // can still take a step
  bool intensity = false;
};

// Scalefactors of one channel of an intensity subband, per part.
struct IntensityChannel {
  std::array<int32_t, 3> index{};
  int32_t scfsi = 0;
};

// Fixed for the stream: set by quality_setup.
struct QualitySetup {
  int32_t joint_allowed = 0;  // configured joint: stereo or a bound per frame
  int32_t min_bound = 4;      // the configured bound: the most intensity a frame may use
  uint8_t header3_base = 0;   // header byte 3 without mode and mode extension
  // Bits for samples and scalefactors of an unpadded frame (one of three in
  // Layer I) by joint bound; a bound of sblimit or more codes no intensity.
  std::array<int32_t, QUALITY_BOUNDS> frame_budget{};
};

// Carried from frame to frame: water levels of the last allocations
// (0.01 dB), warm starts for the next; the start of a joint stream's modes.
struct QualityHistory {
  int32_t stereo_level = -QUALITY_COLD_LEVEL;
  std::array<int32_t, 2> channel_level = {-QUALITY_COLD_LEVEL, -QUALITY_COLD_LEVEL};
  int32_t frames_coded = 0;  // frames of the stream so far, counted up to the steady start
  int32_t first_mode = 0;    // header mode of the stream's first frame
};

// Written anew by every call (Layer I: every frame).
struct QualityScratch {
  int32_t frame_part = WHOLE_CALL;  // Layer I: the frame (part) being allocated
  int32_t intensity_ready = 0;      // intensity candidates prepared for this call

  // Scalefactor selection of every entry for coding without intensity.
  std::array<std::array<int32_t, 3>, QUALITY_ENTRIES> sel_index{};
  std::array<int32_t, QUALITY_ENTRIES> sel_scfsi{};
  std::array<int32_t, QUALITY_ENTRIES> sel_loss{};  // audibility loss of the sharing, 0.01 dB
  std::array<int32_t, QUALITY_ENTRIES> sel_bits{};  // scfsi and scalefactor bits when coded

  // Intensity candidates of subbands min_bound .. sblimit - 1, per part.
  std::array<std::array<IntensityChannel, 2>, SUBBANDS> is_channel{};
  std::array<std::array<float, 3>, SUBBANDS> is_mult{};  // quantizer multiplier of the sum signal
  std::array<int32_t, SUBBANDS> is_loss{};
  std::array<int32_t, SUBBANDS> is_bits{};
  std::array<int32_t, SUBBANDS> is_source{};  // 0: L + R, 1: left, 2: right (the sum cancels)
  // Per channel: how far below the channel the part of it that intensity
  // misses lies, -10 log10(2 (1 - rho)), 0.01 dB.
  std::array<std::array<int32_t, 2>, SUBBANDS> is_image_gain{};

  // Allocation trials.
  std::array<QualityUnit, QUALITY_ENTRIES> units{};
  std::array<QualityUnit, QUALITY_ENTRIES> best_units{};
  int32_t best_count = 0;
};

struct QualityState {
  QualitySetup setup;
  QualityHistory history;
  QualityScratch scratch;
};

}  // namespace velqa::layer12::quality
