#include "layer12/frame_packing.h"

#include <cstring>

#include "common/frame_crc.h"

namespace velqa::layer12 {
namespace {

// common::put_bits inline, on a local copy of the writer so that its fields
// stay in registers across the byte stores: the same bytes and state.
inline void put(common::BitWriter& w, uint32_t value, int32_t count) {
  // Pending bits sit at the bottom of the accumulator, oldest highest. With free_bits = 9 there
  // are 23 of them, so a shift by 15 stores the oldest eight and free_bits becomes 17. On exit at
  // least 16 bits are free, enough for the widest field written here, a 16-bit sample.
  while (w.free_bits < 16) {
    *w.write_pointer++ = static_cast<uint8_t>(w.accumulator >> (24 - w.free_bits));
    w.free_bits += 8;
  }
  // The value is merged unmasked, so it must fit in count bits or it would corrupt the fields
  // before it.
  w.accumulator = (w.accumulator << count) | value;
  w.free_bits -= count;
}

// Joint mode: an intensity subband's channel-1 entry, which shares channel 0's allocation.
bool shares_allocation(const PackingParams& pk, int32_t e) {
  return pk.joint && (e & 1) && e >= pk.bound_entries;
}

// Must run before the samples of part p are quantized. Folding half into the scale maps a
// normalized sample in -1..1 to -half..half, so with three levels (half 1.5) a zero sample gives
// 1.5 and truncates to the middle code 1.
void set_part_scales(Layer12Scratch& scratch, int32_t p) {
  for (int32_t i = 0; i < scratch.active_count; ++i) {
    ActiveEntry& a = scratch.active[i];
    a.scale = a.half * scratch.scf_mult[a.e][p];
  }
}

// Layer II samples of one granule of three slots starting at `slot`.
void pack_granule(const Layer12History& history, const Layer12Scratch& scratch,
                  common::BitWriter& w, int32_t slot) {
  const float* x0 = history.subbands.values.data() + SLOT_STRIDE * slot;
  const float* x1 = x0 + SLOT_STRIDE;
  const float* x2 = x1 + SLOT_STRIDE;
  for (int32_t i = 0; i < scratch.active_count; ++i) {
    const ActiveEntry& a = scratch.active[i];
    const int32_t levels = QUANT_LEVELS[a.quant_class];
    const uint32_t q0 = quantize_sample(x0[a.e], a.scale, a.half, levels);
    const uint32_t q1 = quantize_sample(x1[a.e], a.scale, a.half, levels);
    const uint32_t q2 = quantize_sample(x2[a.e], a.scale, a.half, levels);
    // Three-level codes 2, 1, 0 become 2 + 3 * 1 + 9 * 0 = 5, one 5-bit field instead of three
    // 2-bit ones.
    if (a.group) {
      put(w, group_codes(q0, q1, q2, static_cast<uint32_t>(a.group)), a.bits);
    } else {
      put(w, q0, a.bits);
      put(w, q1, a.bits);
      put(w, q2, a.bits);
    }
  }
}

void pack_layer2_allocation(const Layer12Setup& setup, const FrameLayout& layout,
                            const Layer12Scratch& scratch, common::BitWriter& w) {
  const PackingParams& pk = layout.packing;
  // Runs to the table's limit, not the coded one: entries past sblimit still have a field, and
  // prepare_entries left them at zero.
  for (int32_t e = 0; e < 2 * setup.table_sblimit; e += setup.entry_step) {
    if (shares_allocation(pk, e)) continue;
    put(w, static_cast<uint32_t>(scratch.tx_alloc[e]),
        alloc_field_bits(setup.subband_class[e >> 1]));
  }
}

void pack_layer2_scalefactors(const Layer12Setup& setup, const Layer12Scratch& scratch,
                              common::BitWriter& w) {
  for (int32_t e = 0; e < 2 * setup.sblimit; e += setup.entry_step) {
    if (scratch.tx_alloc[e] != 0) put(w, static_cast<uint32_t>(scratch.scfsi[e]), SCFSI_BITS);
  }
  // A second loop, because every selection field precedes the first scalefactor. Intensity
  // channel-1 entries take part in both loops, since their tx_alloc copies channel 0's.
  for (int32_t e = 0; e < 2 * setup.sblimit; e += setup.entry_step) {
    if (scratch.tx_alloc[e] == 0) continue;
    const std::array<int32_t, 3>& idx = scratch.scf_index[e];
    const int32_t scfsi = scratch.scfsi[e];
    put(w, static_cast<uint32_t>(idx[0]), SCF_BITS);
    // Selection 0 sends all three indices, 1 the first and last, 2 the first alone, 3 the first
    // two: 18, 12, 6 and 12 bits, as SCF_BITS_BY_SCFSI charges.
    if (scfsi == 0 || scfsi == 3) put(w, static_cast<uint32_t>(idx[1]), SCF_BITS);
    if (scfsi == 0 || scfsi == 1) put(w, static_cast<uint32_t>(idx[2]), SCF_BITS);
  }
}

}  // namespace

void prepare_entries(Layer12State& s) {
  const PackingParams& pk = s.layout.packing;
  const int32_t coded_end = 2 * s.setup.sblimit;
  s.scratch.tx_alloc.fill(0);
  s.scratch.active_count = 0;
  for (int32_t e = 0; e < coded_end; e += s.setup.entry_step) {
    const bool shared = shares_allocation(pk, e);
    s.scratch.tx_alloc[e] = shared ? s.scratch.alloc_index[e - 1] : s.scratch.alloc_index[e];
    // An intensity subband's samples are channel 0's sums only.
    const int32_t c =
        shared ? 0 : s.setup.quant_class[s.setup.subband_class[e >> 1]][s.scratch.alloc_index[e]];
    if (c == 0) continue;
    ActiveEntry& a = s.scratch.active[s.scratch.active_count++];
    a.e = e;
    a.quant_class = c;
    a.half = HALF_LEVELS[c];
    if (s.setup.layer2 && is_grouped_class(c)) {
      a.group = QUANT_LEVELS[c];
      a.bits = group_code_bits(c);
    } else {
      a.group = 0;
      a.bits = QUANT_BITS[c];
    }
  }
}

int32_t begin_frame(Layer12State& s, uint8_t* frame) {
  std::memcpy(frame, s.layout.header.data(), s.layout.header.size());
  int32_t frame_len = s.history.padding.frame_bytes;
  if (common::next_frame_padded(s.history.padding)) {
    // Set in the frame's own copy, so the stored header stays unpadded for the next frame.
    frame[2] |= 0x02;
    frame_len += s.history.padding.slot_bytes;
  }
  // A protected frame's CRC goes behind the header once the body is written.
  const int32_t crc_bytes = s.setup.params.protection_bit ? 0 : common::FRAME_CRC_BYTES;
  common::bits_init(s.scratch.writer, frame + 4 + crc_bytes);
  return frame_len;
}

void end_frame(Layer12Scratch& scratch, uint8_t* frame, int32_t frame_len) {
  common::flush_bits(scratch.writer);
  const auto written = static_cast<int32_t>(scratch.writer.write_pointer - frame);
  // The test also keeps a negative difference from turning into a huge size_t.
  if (written < frame_len)
    std::memset(frame + written, 0, static_cast<size_t>(frame_len - written));
}

int32_t protected_bits(const Layer12State& s) {
  const PackingParams& pk = s.layout.packing;
  int32_t bits = 0;
  if (!s.setup.layer2) {
    for (int32_t e = 0; e < ENTRIES; e += s.setup.entry_step)
      if (!shares_allocation(pk, e)) bits += LAYER1_ALLOC_BITS;
    return bits;
  }
  for (int32_t e = 0; e < 2 * s.setup.table_sblimit; e += s.setup.entry_step)
    if (!shares_allocation(pk, e)) bits += alloc_field_bits(s.setup.subband_class[e >> 1]);
  for (int32_t e = 0; e < 2 * s.setup.sblimit; e += s.setup.entry_step)
    if (s.scratch.tx_alloc[e] != 0) bits += SCFSI_BITS;
  return bits;
}

// Call after end_frame, when the covered bits have left the accumulator and are in the frame.
void protect_frame(const Layer12State& s, uint8_t* frame) {
  if (s.setup.params.protection_bit == 0) common::write_frame_crc(frame, protected_bits(s));
}

void pack_layer2_body(Layer12State& s) {
  common::BitWriter w = s.scratch.writer;
  pack_layer2_allocation(s.setup, s.layout, s.scratch, w);
  pack_layer2_scalefactors(s.setup, s.scratch, w);
  for (int32_t p = 0; p < 3; ++p) {
    set_part_scales(s.scratch, p);
    // Part 2, granule 3 starts at slot 33, so the frame's 36 slots are covered in time order.
    for (int32_t g = 0; g < 4; ++g) pack_granule(s.history, s.scratch, w, 12 * p + 3 * g);
  }
  // end_frame flushes the scratch writer, so the local copy must be stored back.
  s.scratch.writer = w;
}

void pack_layer1_body(Layer12State& s, int32_t f) {
  const PackingParams& pk = s.layout.packing;
  common::BitWriter w = s.scratch.writer;
  for (int32_t e = 0; e < ENTRIES; e += s.setup.entry_step) {
    if (shares_allocation(pk, e)) continue;
    put(w, static_cast<uint32_t>(s.scratch.tx_alloc[e]), LAYER1_ALLOC_BITS);
  }
  for (int32_t e = 0; e < 2 * s.setup.sblimit; e += s.setup.entry_step) {
    if (s.scratch.tx_alloc[e] != 0)
      put(w, static_cast<uint32_t>(s.scratch.scf_index[e][f]), SCF_BITS);
  }
  set_part_scales(s.scratch, f);
  const float* values = s.history.subbands.values.data();
  for (int32_t t = 12 * f; t < 12 * f + 12; ++t) {
    const float* x = values + SLOT_STRIDE * t;
    for (int32_t i = 0; i < s.scratch.active_count; ++i) {
      const ActiveEntry& a = s.scratch.active[i];
      put(w, quantize_sample(x[a.e], a.scale, a.half, QUANT_LEVELS[a.quant_class]), a.bits);
    }
  }
  s.scratch.writer = w;
}

}  // namespace velqa::layer12
