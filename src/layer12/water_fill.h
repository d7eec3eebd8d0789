// The Layer I/II water-filling over quantizer steps: sweeps over a range of
// entries, each giving every entry in reach of the threshold its next step
// or, when the step does not fit the budget, dropping it out. The scalar and
// the SSE2 twin visit the same entries in the same order and give the same
// bits; the SSE2 one skips groups of four entries that are all out of reach.
#pragma once

#include <cstdint>

#include "layer12/alloc_tables.h"

namespace velqa::layer12 {

inline constexpr int32_t DROPPED_OUT = 16000;   // an entry that takes no further step
inline constexpr int32_t MIN_USEFUL_BITS = 12;  // the allocation stops below this budget
inline constexpr int32_t WINDOW = 50;           // reach above the minimum after the first sweep

// Entries first, first + step, ... < end.
struct EntryRange {
  int32_t first;
  int32_t end;
  int32_t step;
};

// What the water-filling works on: the demand of every entry (hundredths of
// a dB, smaller = more demanding), its allocation index, its step table.
struct FillEntries {
  int32_t* neg_smr;
  int32_t* alloc_index;
  const AllocSteps* steps;
};

// Sweeps over r until no entry in reach can take a step or bits_left falls
// below MIN_USEFUL_BITS. The first sweep reaches `window` above the smallest
// demand, later ones WINDOW; `mono_stop` ends when the window reaches the
// drop-out mark.
using WaterFillFn = void (*)(FillEntries w, EntryRange r, int32_t& bits_left, int32_t window,
                             bool mono_stop);

void water_fill_scalar(FillEntries w, EntryRange r, int32_t& bits_left, int32_t window,
                       bool mono_stop);
#if defined(__SSE2__)
void water_fill_sse2(FillEntries w, EntryRange r, int32_t& bits_left, int32_t window,
                     bool mono_stop);
#endif

}  // namespace velqa::layer12
