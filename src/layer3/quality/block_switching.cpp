#include "layer3/quality/block_switching.h"

#include <algorithm>
#include <cstddef>

namespace velqa::layer3 {

bool detect_attack(AttackDetector& d, const float* history, int32_t begin, int32_t end) {
  bool attack = false;
  for (int32_t i = begin - 1; i >= end;) {
    // First difference: a high-pass that leaves clicks and drops the bass.
    // The samples up to the sub-block's end (or the range's) in one run.
    const int32_t run = std::min(QUALITY_TUNING.attack_block - d.block_fill, i - end + 1);
    float last = d.last_sample;
    float energy = d.block_energy;
    for (const int32_t stop = i - run; i > stop; --i) {
      const float x = history[i];
      const float y = x - last;
      last = x;
      energy += y * y;
    }
    d.last_sample = last;
    d.block_energy = energy;
    d.block_fill += run;
    if (d.block_fill < QUALITY_TUNING.attack_block) continue;
    // The stream's first sub-block is no attack: what a short block would
    // keep from spreading lies before the first sample, and the reservoir
    // that would pay for it is still empty. It seeds the past instead.
    if (!d.primed) {
      d.primed = true;
      d.past.fill(d.block_energy);
    }
    float mean = 0.0f;
    for (float e : d.past) mean += e;
    mean *= 1.0f / ATTACK_HISTORY;
    if (d.block_energy > QUALITY_TUNING.attack_floor &&
        d.block_energy > QUALITY_TUNING.attack_ratio * mean)
      attack = true;
    d.past[static_cast<size_t>(d.past_at)] = d.block_energy;
    d.past_at = (d.past_at + 1) % ATTACK_HISTORY;
    d.block_energy = 0.0f;
    d.block_fill = 0;
  }
  return attack;
}

bool detect_granule_attack(AttackDetector& d, const float* now, const float* next, int32_t g) {
  const auto& seg = ATTACK_SEGMENTS_AHEAD[static_cast<size_t>(g)];
  bool attack = detect_attack(d, now, seg[0], seg[1]);
  if (g == 1) {
    // The next call's first samples (its elements 1151 .. 1152 - ATTACK_AHEAD).
    constexpr int32_t CALL = static_cast<int32_t>(input::CALL_SAMPLES);
    attack = detect_attack(d, next, CALL, CALL - ATTACK_AHEAD) || attack;
  }
  return attack;
}

int32_t next_block_type(WindowSequence& s, bool attack_ahead) {
  const bool wanted_now = s.short_wanted;
  s.short_wanted = attack_ahead;
  int32_t type = kNormalBlock;
  switch (s.previous) {
    case kStartBlock:
      type = kShortBlock;  // a start block always leads into a short one
      break;
    case kShortBlock:
      type = (wanted_now || attack_ahead) ? kShortBlock : kStopBlock;
      break;
    default:  // normal or stop: only a start block may lead into short ones
      type = attack_ahead ? kStartBlock : kNormalBlock;
      break;
  }
  s.previous = type;
  return type;
}

}  // namespace velqa::layer3
