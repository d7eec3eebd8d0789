// Layer III frame assembly and bit reservoir.
//
// The granule loops write main data into one continuous buffer; each coded
// frame waits in a ring of 32 entries (its slot in the main-data stream, its
// mode extension and its encoded side information) until enough main data
// exists to fill its slot, and is then written out as header, side
// information and main-data slot. A frame's main data may begin inside the
// slots of earlier frames: main_data_begin is the reservoir (bytes of
// earlier slots not yet used) at the time the frame was coded.
#pragma once

#include <array>
#include <cstdint>

#include "common/stream_params.h"
#include "layer3/layer3_setup.h"
#include "velqa/velqa.h"

namespace velqa::layer3 {

struct Layer3State;  // layer3_state.h

inline constexpr int32_t MAIN_BUFFER_BYTES = 18592;
// Compaction runs once more than this many bytes have been written.
inline constexpr int32_t COMPACT_THRESHOLD = 16384;
inline constexpr int32_t RING_ENTRIES = 32;
inline constexpr int32_t SIDE_INFO_ROOM = 32;

// Where a coded frame's own main data begins in the main-data stream and how
// many main-data bytes its slot carries (main_slot_bytes + padding).
struct FrameSlot {
  int64_t main_start = 0;  // 64-bit: counts every byte since set-up
  int32_t slot_bytes = 0;
  // Variable bitrate: the frame's own bitrate index (unpadded); negative:
  // the header template's, padded by slot_bytes.
  int32_t bitrate_index = -1;
};

// Reservoir and ring state of one stream. Every total counts main-data bytes
// since set-up (64-bit: at 320 kbit/s a 32-bit count overflows after about
// 15 hours); reservoir_reset clears it all.
struct Layer3Reservoir {
  // Persistent history.
  int32_t write_offset = 0;    // where the next frame's main data goes in main_buffer
  int32_t read_offset = 0;     // next byte of main_buffer to copy into an output frame
  int64_t produced_total = 0;  // main data produced (stuffing included)
  int64_t capacity_total = 0;  // slot bytes of every frame coded
  int64_t emitted_total = 0;   // slot bytes of every frame written out
  int32_t pending_bytes = 0;   // produced_total - emitted_total
  int32_t ring_head = 0;       // next ring entry to fill
  int32_t ring_tail = 0;       // oldest entry not yet written
  std::array<FrameSlot, RING_ENTRIES> frame_ring{};
  std::array<uint8_t, RING_ENTRIES> mode_ext_byte{};
  std::array<std::array<uint8_t, SIDE_INFO_ROOM>, RING_ENTRIES> side_info_slot{};
  std::array<uint8_t, MAIN_BUFFER_BYTES> main_buffer{};
};

// Byte budget of the frame being coded.
struct FrameBudget {
  int32_t padding = 0;     // 0 or 1
  int32_t slot_bytes = 0;  // main_slot_bytes + padding
  int32_t reservoir = 0;   // capacity_total - produced_total: this frame's main_data_begin
  int32_t byte_max = 0;    // reservoir + slot_bytes: the most main data the frame may produce
  int32_t byte_min = 0;    // byte_max - mdb_limit: the least, so the next reservoir fits
};

void reservoir_reset(Layer3Reservoir& r);

// Enters the frame in the ring (not yet complete) and returns its budget.
FrameBudget reservoir_open_frame(Layer3Reservoir& r, const Layer3Setup& setup, int32_t padding);
// Where the open frame's main data and side information are written.
inline uint8_t* reservoir_main_data(Layer3Reservoir& r) {
  return r.main_buffer.data() + r.write_offset;
}
inline uint8_t* reservoir_side_info(Layer3Reservoir& r) {
  return r.side_info_slot[static_cast<size_t>(r.ring_head)].data();
}
// Variable bitrate: gives the open frame (opened unpadded) the bitrate
// index `index`, whose frame carries `slot_bytes` of main data; the budget
// follows. Its main_data_begin stays what it was.
void reservoir_resize_frame(Layer3Reservoir& r, FrameBudget& budget, const Layer3Setup& setup,
                            int32_t index, int32_t slot_bytes);
// Completes the open frame after `used` bytes of main data were written at
// reservoir_main_data (used <= budget.byte_max): stuffs zero bytes up to
// byte_min, records the mode extension and advances the totals and the ring.
// Returns the main-data bytes the frame produced.
int32_t reservoir_close_frame(Layer3Reservoir& r, const FrameBudget& budget, int32_t used,
                              int32_t mode_extension);
// Writes every waiting frame whose slot is complete, oldest first, at `out`;
// returns the bytes written (each frame is frame_bytes + padding long).
uint32_t reservoir_write_frames(Layer3Reservoir& r, const Layer3Setup& setup, uint8_t* out);
// Moves the bytes not yet copied out to the start of main_buffer once more
// than COMPACT_THRESHOLD bytes have been written.
void reservoir_compact(Layer3Reservoir& r);
// End of stream: completes the main data of every waiting frame with zero
// bytes and writes the frames, oldest first, as far as FRAME_OUTPUT_ROOM
// bytes allow. Returns the bytes written; call again until it returns 0.
uint32_t reservoir_flush(Layer3Reservoir& r, const Layer3Setup& setup, uint8_t* out);

// Copies the header template, sets the padding bit when `padding` is
// non-zero and puts `mode_extension` into bits 5..4 of byte 3. Returns 4.
int32_t write_frame_header(uint8_t* destination, const common::HeaderTemplate& header,
                           int32_t padding, int32_t mode_extension);

// The two frame coders (one call: 1152 samples per channel in, the frames
// the ring releases out). MPEG-1 codes one frame of two granules, MPEG-2 two
// frames of one granule.
CountPair layer3_frame_mpeg1(Layer3State& s, const uint8_t* input, uint8_t* output);
CountPair layer3_frame_mpeg2(Layer3State& s, const uint8_t* input, uint8_t* output);
// The end-of-stream slot of both frame coders: the frames still waiting in
// the reservoir ring (reservoir_flush).
uint32_t layer3_flush_ring(Layer3State& s, uint8_t* output);
// One frame: padding, budget, granule loops, stuffing, side information,
// output of the completed frames and compaction. `g` is the frame of an
// MPEG-2 call (0 or 1; 0 for MPEG-1). Returns the bytes written at `out`.
uint32_t code_one_frame(Layer3State& s, int32_t g, uint8_t* out);

}  // namespace velqa::layer3
