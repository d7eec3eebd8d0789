/*
 * Assembles the main data and side information of coded frames into finished Layer III frames,
 * letting a frame's main data start in slots of earlier frames. Opening a frame derives its byte
 * budget from running totals, closing it queues it in a ring, and the oldest frame goes out once
 * enough main data is pending to fill its slot. The calls must run in the order open, optional
 * resize, close, write, compact, because each relies on the ring head, offsets and totals the
 * previous one left. A flush fills the unused capacity with zeros so that the waiting frames can
 * leave too.
 */
#include "layer3/frame_assembly.h"

#include <algorithm>
#include <cstring>

#include "common/frame_crc.h"
#include "layer3/granule_loops.h"
#include "layer3/layer3.h"
#include "layer3/layer3_state.h"

namespace velqa::layer3 {

void reservoir_reset(Layer3Reservoir& r) {
  r.write_offset = r.read_offset = 0;
  r.produced_total = r.capacity_total = r.emitted_total = r.pending_bytes = 0;
  r.ring_head = r.ring_tail = 0;
  r.frame_ring.fill(FrameSlot{});
  r.mode_ext_byte.fill(0);
  for (auto& slot : r.side_info_slot) slot.fill(0);
}

FrameBudget reservoir_open_frame(Layer3Reservoir& r, const Layer3Setup& setup, int32_t padding) {
  FrameBudget b;
  b.padding = padding ? 1 : 0;
  b.slot_bytes = setup.main_slot_bytes + b.padding;
  // Records where this frame's main data begins in the whole stream of main data; main_data_begin
  // is later computed from it.
  r.frame_ring[static_cast<size_t>(r.ring_head)] = {r.produced_total, b.slot_bytes};
  // The difference of two totals stays below the 511-byte reservoir limit.
  b.reservoir = static_cast<int32_t>(r.capacity_total - r.produced_total);
  // With 100 bytes in reserve, a slot of 417 and a limit of 511, byte_max is 517 and byte_min is
  // 6: using fewer than 6 bytes would leave the next frame more than 511 in reserve. A negative
  // byte_min means no padding is needed.
  b.byte_max = b.reservoir + b.slot_bytes;
  b.byte_min = b.byte_max - setup.mdb_limit;
  return b;
}

// Valid only between open and close, while ring_head still names this frame. The ring entry and
// the budget must change together: close adds the budget's size to capacity_total, while writing
// adds the entry's size to emitted_total.
void reservoir_resize_frame(Layer3Reservoir& r, FrameBudget& b, const Layer3Setup& setup,
                            int32_t index, int32_t slot_bytes) {
  FrameSlot& slot = r.frame_ring[static_cast<size_t>(r.ring_head)];
  slot.slot_bytes = slot_bytes;
  slot.bitrate_index = index;
  b.padding = 0;
  b.slot_bytes = slot_bytes;
  b.byte_max = b.reservoir + slot_bytes;
  b.byte_min = b.byte_max - setup.mdb_limit;
}

int32_t reservoir_close_frame(Layer3Reservoir& r, const FrameBudget& budget, int32_t used,
                              int32_t mode_extension) {
  // The zero padding starts at `used`, so it also overwrites whatever a dropped frame left in the
  // buffer there.
  if (used < budget.byte_min) {
    std::memset(r.main_buffer.data() + r.write_offset + used, 0,
                static_cast<size_t>(budget.byte_min - used));
    used = budget.byte_min;
  }
  r.mode_ext_byte[static_cast<size_t>(r.ring_head)] = static_cast<uint8_t>(mode_extension);
  r.pending_bytes += used;
  r.write_offset += used;
  r.produced_total += used;
  r.ring_head = (r.ring_head + 1) % RING_ENTRIES;
  r.capacity_total += budget.slot_bytes;
  return used;
}

namespace {

// Writes the oldest waiting frame (its slot must be complete) at `out`.
uint8_t* write_oldest_frame(Layer3Reservoir& r, const Layer3Setup& setup, uint8_t* out) {
  const size_t tail = static_cast<size_t>(r.ring_tail);
  const FrameSlot slot = r.frame_ring[tail];
  // The bytes emitted so far mark where this frame's own slot starts, so the difference is how far
  // back its main data begins. It has to be taken before emitted_total grows by this slot.
  const auto mdb = static_cast<int32_t>(r.emitted_total - slot.main_start);
  r.emitted_total += slot.slot_bytes;
  uint8_t* const frame = out;
  // A negative index means the frame was not resized, so its size differs from the setup's only by
  // the padding byte. A resized frame gets its own index in the top four bits of byte 2 and no
  // padding.
  if (slot.bitrate_index < 0) {
    out += write_frame_header(out, setup.header, slot.slot_bytes - setup.main_slot_bytes,
                              r.mode_ext_byte[tail]);
  } else {
    common::HeaderTemplate header = setup.header;
    header[2] = static_cast<uint8_t>((header[2] & 0x0F) | (slot.bitrate_index << 4));
    out += write_frame_header(out, header, 0, r.mode_ext_byte[tail]);
  }
  out += setup.crc_bytes;  // filled once the side information is in place
  uint8_t* side = r.side_info_slot[tail].data();
  if (setup.id == 1) {
    // 9 bits: byte 0 and the top bit of byte 1.
    side[0] = static_cast<uint8_t>(mdb >> 1);
    // The OR relies on the zero placeholder the side-information writer left. For example, 257
    // gives 128 in byte 0 and sets the top bit of byte 1.
    side[1] = static_cast<uint8_t>(side[1] | ((mdb & 1) << 7));
  } else {
    side[0] = static_cast<uint8_t>(mdb);
  }
  std::memcpy(out, side, static_cast<size_t>(setup.side_info_bytes));
  out += setup.side_info_bytes;
  // Runs after the copy, so the CRC is taken with main_data_begin already patched in.
  if (setup.crc_bytes != 0) common::write_frame_crc(frame, 8 * setup.side_info_bytes);
  std::memcpy(out, r.main_buffer.data() + r.read_offset, static_cast<size_t>(slot.slot_bytes));
  out += slot.slot_bytes;
  r.pending_bytes -= slot.slot_bytes;
  r.read_offset += slot.slot_bytes;
  r.ring_tail = (r.ring_tail + 1) % RING_ENTRIES;
  return out;
}

}  // namespace

uint32_t reservoir_write_frames(Layer3Reservoir& r, const Layer3Setup& setup, uint8_t* out) {
  uint8_t* const start = out;
  // Equal ring indices mean that no frame waits. One call may write no frame or several, depending
  // on how much main data has arrived.
  while (r.ring_tail != r.ring_head &&
         r.pending_bytes >= r.frame_ring[static_cast<size_t>(r.ring_tail)].slot_bytes)
    out = write_oldest_frame(r, setup, out);
  return static_cast<uint32_t>(out - start);
}

// Moves only the bytes not yet emitted; the totals stay as they are, so positions taken from them
// still hold. It must not run while a frame is being coded, because bytes beyond write_offset are
// not moved.
void reservoir_compact(Layer3Reservoir& r) {
  if (r.write_offset <= COMPACT_THRESHOLD) return;
  const int32_t keep = r.write_offset - r.read_offset;
  std::memmove(r.main_buffer.data(), r.main_buffer.data() + r.read_offset,
               static_cast<size_t>(keep));
  r.write_offset = keep;
  r.read_offset = 0;
}

uint32_t reservoir_flush(Layer3Reservoir& r, const Layer3Setup& setup, uint8_t* out) {
  // The waiting frames carry capacity_total - emitted_total bytes, of which
  // pending_bytes exist: the rest, the reservoir, becomes zero bytes at the
  // end of the main data. Every main_data_begin already fixed stays valid.
  const auto missing = static_cast<int32_t>(r.capacity_total - r.produced_total);
  if (missing > 0) {
    reservoir_compact(r);
    std::memset(r.main_buffer.data() + r.write_offset, 0, static_cast<size_t>(missing));
    r.write_offset += missing;
    r.produced_total += missing;
    r.pending_bytes += missing;
  }
  uint8_t* const start = out;
  const int32_t frame_overhead = 4 + setup.crc_bytes + setup.side_info_bytes;
  while (r.ring_tail != r.ring_head) {
    const int32_t frame_len =
        frame_overhead + r.frame_ring[static_cast<size_t>(r.ring_tail)].slot_bytes;
    // Stops before a frame that would overrun the output room. The next call resumes there, and
    // since produced_total now equals capacity_total it adds no further zeros.
    if (out - start + frame_len > static_cast<int32_t>(FRAME_OUTPUT_ROOM)) break;
    out = write_oldest_frame(r, setup, out);
  }
  reservoir_compact(r);
  return static_cast<uint32_t>(out - start);
}

int32_t write_frame_header(uint8_t* destination, const common::HeaderTemplate& header,
                           int32_t padding, int32_t mode_extension) {
  std::memcpy(destination, header.data(), 4);
  // The padding bit is only ever set here, so the template must have it clear.
  if (padding) destination[2] = static_cast<uint8_t>(destination[2] | 0x02);
  destination[3] = static_cast<uint8_t>((destination[3] & ~0x30) | ((mode_extension & 3) << 4));
  return 4;
}

namespace {

// Sends the frame without audio: every granule and channel reads no main
// data. Used only when the coded data cannot be sent as it is.
void drop_frame_data(FrameSideInfo& side, int32_t first, int32_t end, int32_t channels) {
  for (int32_t g = first; g < end; ++g) {
    for (int32_t c = 0; c < channels; ++c) {
      GranuleInfo& gi = side.granule_info[static_cast<size_t>(g)][static_cast<size_t>(c)];
      gi.part2_3_length = 0;
      gi.big_values = 0;
      gi.scalefac_compress = 0;
      gi.table_select = {0, 0, 0};
      gi.region0_count = 0;
      gi.region1_count = 0;
      gi.preflag = 0;
      gi.count1 = 0;
      gi.data_bits = 0;
      gi.region_pairs = {0, 0, 0};
    }
  }
}

// The length field has 12 bits and the writer masks off higher ones, so 4096 would be sent as 0.
bool part2_3_lengths_fit(const FrameSideInfo& side, int32_t first, int32_t end, int32_t channels) {
  for (int32_t g = first; g < end; ++g)
    for (int32_t c = 0; c < channels; ++c)
      if (side.granule_info[static_cast<size_t>(g)][static_cast<size_t>(c)].part2_3_length >
          MAX_PART23_BITS)
        return false;
  return true;
}

}  // namespace

uint32_t code_one_frame(Layer3State& s, int32_t g, uint8_t* out) {
  const Layer3Setup& st = s.setup;
  Layer3Reservoir& r = s.reservoir;
  const int32_t padding = common::next_frame_padded(s.padding) ? 1 : 0;
  s.budget = reservoir_open_frame(r, st, padding);
  writer_reset(s.writer, reservoir_main_data(r));

  const int32_t mode_extension = s.frame_loops(s, g);
  // The main data must be flushed before the side information is written, since that resets the
  // same writer to another destination.
  int32_t used = writer_flush(s.writer);

  // The budgets keep the main data within byte_max and every part2_3_length
  // within 12 bits; should a frame still miss them, an empty frame keeps the
  // stream and the reservoir valid.
  const int32_t first_granule = st.id == 1 ? 0 : g;
  // An MPEG-1 frame covers granules 0 and 1, an MPEG-2 frame only granule g.
  const int32_t end_granule = st.id == 1 ? 2 : g + 1;
  FrameSideInfo& side = s.side_info;
  if (used > s.budget.byte_max ||
      !part2_3_lengths_fit(side, first_granule, end_granule, st.channels)) {
    drop_frame_data(side, first_granule, end_granule, st.channels);
    used = 0;
    ++s.dropped_frames;
  }

  if (st.id == 1)
    write_side_info_mpeg1(s.writer, reservoir_side_info(r), side, st.channels);
  else
    write_side_info_mpeg2(s.writer, reservoir_side_info(r), side, st.channels, g);
  reservoir_close_frame(r, s.budget, used, mode_extension);

  const uint32_t written = reservoir_write_frames(r, st, out);
  reservoir_compact(r);
  return written;
}

CountPair layer3_frame_mpeg1(Layer3State& s, const uint8_t* input, uint8_t* output) {
  s.input_stage(s.input, input, s.channel_buffer[0], s.channel_buffer[1]);
  const uint32_t written = code_one_frame(s, 0, output);
  return make_count_pair(static_cast<uint32_t>(s.setup.need), written);
}

CountPair layer3_frame_mpeg2(Layer3State& s, const uint8_t* input, uint8_t* output) {
  s.input_stage(s.input, input, s.channel_buffer[0], s.channel_buffer[1]);
  uint32_t written = code_one_frame(s, 0, output);
  // One input stage feeds both frames; the second is placed right after whatever the first call
  // wrote, which may be nothing.
  written += code_one_frame(s, 1, output + written);
  return make_count_pair(static_cast<uint32_t>(s.setup.need), written);
}

CountPair layer3_frame_coder(Layer3State& s, const uint8_t* input, uint8_t* output) {
  return s.frame_coder(s, input, output);
}

uint32_t layer3_flush_ring(Layer3State& s, uint8_t* output) {
  return reservoir_flush(s.reservoir, s.setup, output);
}

uint32_t layer3_flush(Layer3State& s, uint8_t* output) { return s.flush(s, output); }

}  // namespace velqa::layer3
