// Block switching in the quality coder: its frame loops ask, per granule,
// whether the window sequence made it short; short granules go to the
// switched coder (switched_granule.h), start and stop granules stay with the
// quality coder's long-block search, which takes their block type from the
// channel records set here (window switching side information, two Huffman
// regions).
#pragma once

#include <cstdint>

namespace velqa::layer3 {

struct Layer3State;

// Whether either granule of the MPEG-1 frame is short: such frames are coded
// without intensity stereo (the short granule codes both channels in full;
// castanets at 96 kbit/s: -0.667 against -0.719 with intensity).
bool quality_frame_has_short(const Layer3State& s);
// Copies granule g's block types into the quality coder's channel records;
// true when the granule is short.
bool quality_short_granule(Layer3State& s, int32_t g, int32_t nch);
// Codes and writes short granule g (mid/side when ms; intensity frame when
// is: the second channel marks its empty bands as illegal positions) within
// [low, high] bits, one step for every band, window and channel, as fine as
// `high` allows: attacks take bits from the reservoir. Returns the bits
// written.
int32_t code_quality_short_granule(Layer3State& s, int32_t g, int32_t nch, int32_t ms, int32_t is,
                                   int32_t low, int32_t high);

}  // namespace velqa::layer3
