// One sweep of the Layer I/II water-filling: every entry in reach of the
// threshold takes its next quantizer step or, when the step does not fit the
// budget, drops out. The scalar and the SSE2 twin visit the same entries in
// the same order and give the same bits.
#pragma once

#include <cstdint>

#include "layer12/alloc_tables.h"

namespace velqa::layer12 {

inline constexpr int32_t kDroppedOut = 16000;  // an entry that takes no further step
inline constexpr int32_t kMinUsefulBits = 12;  // the allocation stops below this budget

// Entries first, first + step, ... < end.
struct EntryRange {
  int32_t first;
  int32_t end;
  int32_t step;
};

// What a sweep works on: the demand of every entry (hundredths of a dB,
// smaller = more demanding), its allocation index, its step table.
struct SweepEntries {
  int32_t* neg_smr;
  int32_t* alloc_index;
  const AllocSteps* steps;
};

// One sweep over r: every entry whose demand is <= threshold is visited.
// Returns true as soon as the budget falls below kMinUsefulBits (the sweep
// stops there); else `next_m` gets the smallest demand after the sweep.
using WaterSweepFn = bool (*)(SweepEntries w, EntryRange r, int32_t threshold, int32_t& bits_left,
                              int32_t& next_m);

bool water_sweep_scalar(SweepEntries w, EntryRange r, int32_t threshold, int32_t& bits_left,
                        int32_t& next_m);
#if defined(__SSE2__)
bool water_sweep_sse2(SweepEntries w, EntryRange r, int32_t threshold, int32_t& bits_left,
                      int32_t& next_m);
#endif

}  // namespace velqa::layer12
