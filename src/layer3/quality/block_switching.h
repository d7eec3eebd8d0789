// Block switching of the Layer III quality coder: an attack detector that
// looks at the input ahead of the granule being coded (the filterbank delay
// and the held call are the look-ahead), and the window sequence that turns
// its findings into block types: normal, start one granule before a short
// block, short, and stop after the last short one.
#pragma once

#include <array>
#include <cstdint>

#include "input/input_stage.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/quality/tuning.h"

namespace velqa::layer3 {

// Energies of sub-blocks of the high-passed input against the mean of the
// recent past (the sizes and thresholds are tuning.h's attack_*).
inline constexpr int32_t ATTACK_HISTORY = QUALITY_TUNING.attack_history;

// One channel's detector memory.
struct AttackDetector {
  float last_sample = 0.0f;   // input sample before the next one examined
  float block_energy = 0.0f;  // partial sub-block being summed
  int32_t block_fill = 0;
  std::array<float, ATTACK_HISTORY> past{};  // energies of the last sub-blocks, ring
  int32_t past_at = 0;
  bool primed = false;  // the first sub-block seeded the past
};

// Examines the newest-first samples history[end .. begin - 1] in time order
// (element begin - 1 first) and reports whether a sub-block completed in
// them jumps above attack_ratio times the mean of the recent past (and above
// attack_floor).
bool detect_attack(AttackDetector& d, const float* history, int32_t begin, int32_t end);

// The segment of the channel buffer examined when deciding granule g of a
// call (0 or 1): the call's new samples split at element 448 (in 64-sample
// sub-blocks). The analysis filterbank puts input sample n in subband slot
// (n + 208) / 32 (the peak of its response), and the short windows of
// granule k cover slots 18 k - 12 .. 18 k + 11. An attack found while
// deciding granule g goes to the short granule after it; with this split
// every attack lies inside that granule's windows. (Split at 256, attacks
// late in an odd granule went to a short granule whose windows end before
// them.)
inline constexpr std::array<std::array<int32_t, 2>, 2> ATTACK_SEGMENTS = {{{1152, 448}, {448, 0}}};

// With the next call at hand (the quality coder holds one call back), the
// segments move ATTACK_AHEAD samples later: granule 0 examines offsets
// 96-671 of the call, granule 1 offsets 672-1151 and the first 96 of the
// next call. A click in the first samples of a call then goes to the short
// granule before it. Without the next call, that granule's start block had
// been decided a call earlier; the click went to the short granule after,
// and the start window before it held part of the click: its noise spread
// over the 20 ms (40 ms at half the rates) before the click.
inline constexpr int32_t ATTACK_AHEAD = QUALITY_TUNING.attack_ahead;
inline constexpr std::array<std::array<int32_t, 2>, 2> ATTACK_SEGMENTS_AHEAD = {
    {{1152 - ATTACK_AHEAD, 576 - ATTACK_AHEAD}, {576 - ATTACK_AHEAD, 0}}};

// Whether the look-ahead segment of granule g (0 or 1 of the call) holds an
// attack: `now` is the call's history (ChannelBuffer layout), `next` the
// next call's.
bool detect_granule_attack(AttackDetector& d, const float* now, const float* next, int32_t g);

// Window sequence of one channel (or of both channels in step).
struct WindowSequence {
  int32_t previous = kNormalBlock;  // block type of the last granule
  bool short_wanted = false;        // the last look-ahead asked for a short block now
};

// Block type of the current granule from the look-ahead's finding for the
// next one: a start block goes before a short one, short blocks continue
// while attacks follow, a stop block ends them.
int32_t next_block_type(WindowSequence& s, bool attack_ahead);

// Block switching of one stream.
struct BlockSwitching {
  std::array<AttackDetector, 2> detector{};
  std::array<WindowSequence, 2> sequence{};
  // Counts for reports: granules and channel granules coded short.
  int64_t channel_granules = 0;
  int64_t short_channel_granules = 0;
};

}  // namespace velqa::layer3
