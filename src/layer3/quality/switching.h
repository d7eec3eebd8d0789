// Block switching in the quality coder. The coder holds one call back, so
// that the attack detector (block_switching.h) sees into the call after the
// one whose block types it decides; the window sequence turns its findings
// into block types, and the filterbank transforms each granule with them.
// Short granules go to the switched coder (switched_granule.h); start and
// stop granules stay with the long-block search, which takes their block
// type from the channel records set here (window switching side
// information, two Huffman regions).
#pragma once

#include <cstdint>

#include "velqa/velqa.h"

namespace velqa::layer3 {

struct Layer3State;

// The quality coder's frame coder (MPEG-1 or MPEG-2): holds the call and
// codes the one before it. The stream and its delay are the reference
// coder's; the first call writes nothing, and the flush codes the held call.
CountPair quality_frame_ahead(Layer3State& s, const uint8_t* input, uint8_t* output);
// End of stream: the held call (as if a silent call followed it), then the
// frames still waiting in the reservoir ring.
uint32_t quality_flush(Layer3State& s, uint8_t* output);

// The filterbank of granule g (or of both granules of an MPEG-1 frame) with
// the block types the window sequence chooses.
void quality_filterbank_granule(Layer3State& s, int32_t g);
void quality_filterbank_frame(Layer3State& s);

// Whether either granule of the MPEG-1 frame is short: such frames are coded
// without intensity stereo (the short granule codes both channels in full;
// bench/HISTORY.md, notes, "Intensity stereo").
bool quality_frame_has_short(const Layer3State& s);
// Copies granule g's block types into the quality coder's channel records;
// true when the granule is short.
bool quality_short_granule(Layer3State& s, int32_t g, int32_t nch);
// Codes and writes short granule g (mid/side when ms; intensity frame when
// is: the second channel marks its empty bands as illegal positions) within
// `high` bits, one step for every band, window and channel, as fine as
// `high` allows: attacks take bits from the reservoir (what the frame must
// use at least, the stuffing after the main data makes up). Returns the bits
// written.
int32_t code_quality_short_granule(Layer3State& s, int32_t g, int32_t nch, int32_t ms, int32_t is,
                                   int32_t high);

}  // namespace velqa::layer3
