// Layer III granule and channel loops of one frame: the hybrid filterbank,
// the model, the mid/side decision, the split of the frame's byte budget into
// bit budgets per granule (and per channel when channels are coded apart)
// with the carry of unused bits, and the writing of scalefactors and Huffman
// data in the standard's order (granule 0 channel 0, granule 0 channel 1,
// granule 1 channel 0, granule 1 channel 1). Each loop reads the frame's
// budget from s.budget, writes main data through s.writer and returns the
// frame's mid/side flag.
#pragma once

#include <cstdint>

namespace velqa::layer3 {

struct Layer3State;

inline constexpr int32_t MS_THRESHOLD = 80;
// Largest part2_3_length (12 bits).
inline constexpr int32_t MAX_PART23_BITS = 4095;

// Bit budgets of one frame's shares (Huffman bits, scalefactor reserve taken off).
struct GranuleBudgets {
  int32_t max_const = 0;
  int32_t min_const = 0;
  int32_t run_max = 0;
  int32_t run_min = 0;
  int32_t reserve = 0;  // scalefactor reserve of one share (74 per channel)
};

// Budgets of one share: the frame's byte budget in bits divided among the
// shares (`bits_per_byte` = 8 / shares: 2, 4 or 8), the maximum capped at
// 4095 per channel of the share, minus the scalefactor reserve of its `nch`
// channels.
GranuleBudgets granule_budgets(int32_t byte_max, int32_t byte_min, int32_t bits_per_byte,
                               int32_t nch);
// After a share was written with `used` bits: its unused bits (or its
// overrun) move to the next share.
void carry_budget(GranuleBudgets& b, int32_t used);
// The ceiling handed to code_granule: the running maximum, but never more
// than a share of nch channels can send in its part2_3_length fields.
int32_t share_ceiling(const GranuleBudgets& b, int32_t nch);

int32_t code_granules_mpeg1_single(Layer3State& s);
int32_t code_granules_mpeg1_stereo(Layer3State& s);
int32_t code_frame_mpeg2_single(Layer3State& s, int32_t g);
int32_t code_frame_mpeg2_stereo(Layer3State& s, int32_t g);

// Model slots: granule g (centre element 1408 - 576 g of the history) of
// both channels, or of channel 0 only.
void psy_granule_two_channels(Layer3State& s, int32_t g);
void psy_granule_one_channel(Layer3State& s, int32_t g);

}  // namespace velqa::layer3
