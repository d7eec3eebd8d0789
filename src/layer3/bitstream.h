// Layer III bitstream: the MSB-first bit writer for main data and side
// information, the per-granule side-information record, the side-information
// writers (MPEG-1, MPEG-2 low sampling frequencies) and the scalefactor
// writers, which also choose scalefac_compress. Long blocks only; layouts of
// ISO/IEC 11172-3 clause 2.4.1.7 and ISO/IEC 13818-3.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>

namespace velqa::layer3 {

// Bit writer. Bits are packed most significant first; bytes are stored only
// when a value does not fit, so up to 24 bits go in per call.
struct Layer3BitWriter {
  uint32_t accumulator = 0;          // pending bits in the low end, older above newer
  int32_t free_bits = 32;            // 32 minus the number of pending bits
  uint8_t* write_pointer = nullptr;  // next output byte
  uint8_t* start_pointer = nullptr;  // where writing began (set by writer_reset)
  int32_t part2_start = 0;           // bit position where the current channel's scalefactors begin
};

// Starts writing at `destination` (position 0).
void writer_reset(Layer3BitWriter& w, uint8_t* destination);
// Appends the low `count` bits of `value`, 0 <= count <= 24, value < 2^count
// (asserted in debug builds; release builds drop the excess high bits).
// Inline: the Huffman writer calls it once per code, and inlined the writer
// stays in registers.
inline void writer_put(Layer3BitWriter& w, uint32_t value, int32_t count) {
  assert(count >= 0 && count <= 24);
  assert(value < (uint32_t{1} << count));
  // Excess high bits would land on bits already written.
  value &= (uint32_t{1} << count) - 1;
  if (w.free_bits < count && w.free_bits < 24) {
    // Store whole bytes from the top of the pending bits until at least 24
    // bits are free.
    while (w.free_bits < 24) {
      *w.write_pointer++ = static_cast<uint8_t>(w.accumulator >> (24 - w.free_bits));
      w.free_bits += 8;
    }
  }
  w.accumulator = (w.accumulator << count) | value;
  w.free_bits -= count;
}
// Stores the pending bits (the last byte zero-padded); returns the bytes
// written since the reset. Stores nothing when nothing is pending.
int32_t writer_flush(Layer3BitWriter& w);
// Bits written since the reset.
int32_t writer_position(const Layer3BitWriter& w);

// Side information of one granule and channel: 24 int32 fields in this order.
// Field widths in the bitstream are noted; fields without one are not sent.
struct GranuleInfo {
  int32_t part2_3_length = 0;              // 12: scalefactor plus Huffman bits
  int32_t big_values = 0;                  // 9: pairs in the big-value region
  int32_t global_gain = 0;                 // 8: base step index + 142, at most 255
  int32_t scalefac_compress = 0;           // 4 (MPEG-1), 9 (MPEG-2)
  int32_t window_switching_flag = 0;       // 1: 1 for start, short and stop blocks
  int32_t block_type = 0;                  // 2 when switched: 1 start, 2 short, 3 stop
  int32_t mixed_block_flag = 0;            // 1 when switched: always 0
  std::array<int32_t, 3> table_select{};   // 5 each: Huffman table per region (two when switched)
  std::array<int32_t, 3> subblock_gain{};  // 3 each when switched: 8 step units per value
  int32_t region0_count = 0;               // 4 (implied when switched: 7, or 8 for short blocks)
  int32_t region1_count = 0;               // 3 (implied when switched)
  int32_t preflag = 0;                     // 1 (MPEG-1 only)
  int32_t scalefac_scale = 0;              // 1
  int32_t count1table_select = 0;          // 1: 1 = table B, 0 = table A
  int32_t count1 = 0;                      // quadruples in the count1 region
  int32_t data_bits = 0;                   // Huffman bits of the channel (0: nothing coded)
  int32_t write_flag = 0;                  // 1: write this channel's part 2 and 3; 0: neither
  std::array<int32_t, 3> region_pairs{};   // pairs coded in regions 0, 1, 2
};
static_assert(sizeof(GranuleInfo) == 24 * sizeof(int32_t));

// Side information of one frame. MPEG-2 frames carry one granule: frame g of
// a call uses granule_info[g].
struct FrameSideInfo {
  int32_t mode = 0;                // header mode (3 = mono)
  int32_t private_bits = 0;        // always 0
  std::array<int32_t, 2> scfsi{};  // always 0: every granule sends all scalefactors
  std::array<std::array<GranuleInfo, 2>, 2> granule_info{};  // [granule][channel]
};

// Scalefactors (or, for the second channel in joint stereo at the MPEG-2
// rates, intensity positions) of one granule and channel. Entries 0..20 of
// long_sf are written; the rest is unused by this encoder.
struct ScalefactorRecord {
  std::array<int32_t, 23> long_sf{};
  std::array<std::array<int32_t, 13>, 3> short_sf{};
};

// Smallest n >= 0 with 2^n >= x + 1, at most `cap`: the field length a
// scalefactor group with largest value x needs.
inline int32_t bits_needed(int32_t x, int32_t cap) {
  const int32_t n = x > 0 ? static_cast<int32_t>(std::bit_width(static_cast<uint32_t>(x))) : 0;
  return n < cap ? n : cap;
}

// (slen1, slen2) by MPEG-1 scalefac_compress 0..15.
inline constexpr std::array<std::array<int32_t, 2>, 16> SLEN_TABLE = {{{0, 0},
                                                                       {0, 1},
                                                                       {0, 2},
                                                                       {0, 3},
                                                                       {3, 0},
                                                                       {1, 1},
                                                                       {1, 2},
                                                                       {1, 3},
                                                                       {2, 1},
                                                                       {2, 2},
                                                                       {2, 3},
                                                                       {3, 1},
                                                                       {3, 2},
                                                                       {3, 3},
                                                                       {4, 2},
                                                                       {4, 3}}};

// MPEG-1 scalefac_compress by the bits needed for the largest scalefactor of
// bands 0..10 (rows 0..4) and of bands 11..20 (columns 0..3): the cheapest
// (slen1, slen2) that holds both.
inline constexpr std::array<std::array<int32_t, 4>, 5> COMPRESS_CHOICE = {{
    {0, 1, 2, 3},
    {5, 5, 6, 7},
    {8, 8, 9, 10},
    {4, 11, 12, 13},
    {14, 14, 14, 15},
}};

// Writes one MPEG-1 frame's side information (zero main_data_begin
// placeholder in the first 9 bits) at `destination`; resets and flushes `w`.
// Returns the bytes written: 17 for one channel, 32 for two.
int32_t write_side_info_mpeg1(Layer3BitWriter& w, uint8_t* destination, const FrameSideInfo& side,
                              int32_t channels);
// Writes the side information of MPEG-2 frame `g` (granule_info[g]; zero
// main_data_begin placeholder in the first 8 bits). Returns 9 or 17 bytes.
int32_t write_side_info_mpeg2(Layer3BitWriter& w, uint8_t* destination, const FrameSideInfo& side,
                              int32_t channels, int32_t g);

// Writes bands 0..20 of `scalefactors` with the cheapest MPEG-1 slen pair and
// returns its scalefac_compress. Sets w.part2_start first. Values beyond the
// chosen field width (above 15 in bands 0..10, above 7 in 11..20) are written
// saturated.
int32_t write_scalefactors_mpeg1(Layer3BitWriter& w, const ScalefactorRecord& scalefactors);
// MPEG-2 form. `intensity` is 1 only for the second channel in joint stereo:
// the record then holds intensity positions, values of 999 or more marking
// illegal positions, which are replaced in the record by the largest value of
// their group's field (2^slen - 1) before writing. `is_start_sfb` is the first
// intensity band (ignored without intensity). Sets w.part2_start first.
// Returns scalefac_compress (9 bits).
int32_t write_scalefactors_mpeg2(Layer3BitWriter& w, ScalefactorRecord& scalefactors,
                                 int32_t intensity, int32_t is_start_sfb);
// Short blocks (block type 2, not mixed): bands 0..11 of every window,
// sent band by band, the three windows of a band together; band 12 has no
// scalefactor. MPEG-1: slen1 for bands 0..5, slen2 for 6..11, chosen as
// for long blocks; returns scalefac_compress. Sets w.part2_start first.
int32_t write_short_scalefactors_mpeg1(Layer3BitWriter& w, const ScalefactorRecord& scalefactors);
// MPEG-2 short blocks: without intensity four groups of three bands (caps of
// 4, 4, 3, 3 bits); with intensity (second channel in joint stereo) three
// groups of four bands (caps 4, 5, 5), values of 999 or more marking illegal
// positions, replaced in the record by their group's largest field value.
// Returns scalefac_compress (9 bits). Sets w.part2_start first.
int32_t write_short_scalefactors_mpeg2(Layer3BitWriter& w, ScalefactorRecord& scalefactors,
                                       int32_t intensity);
// Field lengths (slen) of the three groups, bands 0..6, 7..13 and 14..20,
// that write_scalefactors_mpeg2 uses for the intensity form of `scalefactors`.
std::array<int32_t, 3> intensity_slen_mpeg2(const ScalefactorRecord& scalefactors,
                                            int32_t is_start_sfb);

}  // namespace velqa::layer3
