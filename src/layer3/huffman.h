// Layer III Huffman coding and exact bit counting. A granule's 576 quantized
// magnitudes are split into the big-value region (three regions, each with
// the cheapest table of a short candidate list), the count1 region of
// quadruples of magnitudes 0 or 1, and the zero region. choose_huffman is the
// rate control's bit counter; write_huffman emits the same choice.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "layer3/bitstream.h"
#include "layer3/sfb_bands.h"

namespace velqa::layer3 {

// Largest magnitude the escape tables can code: 15 + 2^13 - 1. The quantizer
// clips its output to this value.
constexpr int MAX_CODABLE_MAGNITUDE = 8206;

// Table choice of one channel, kept from choose_huffman until it is applied.
struct HuffmanChoice {
  std::array<int32_t, 3> table{};  // Huffman table of regions 0, 1, 2
  int32_t count1_table = 0;        // 1 = table B, 0 = table A
  int32_t r0 = 0;                  // band where region 1 begins
  int32_t r1 = 0;                  // band where region 2 begins
  int32_t big_sfb = 0;             // bands holding the big values
  int32_t big_end = 0;             // line where the big-value region ends (even)
  int32_t count1_quads = 0;        // quadruples in the count1 region (<= 0: none)
  int32_t bits = 0;                // total Huffman bits
};

// Per-stream Huffman state: the last choice per channel of the call.
struct HuffmanState {
  std::array<HuffmanChoice, 2> choice{};
};

// Region table candidates by the region's largest magnitude m: the primary
// table, then up to two alternatives (0 = none), each taken only when strictly
// cheaper. Indexed by huffman_candidate_row(m).
struct TableCandidates {
  int32_t max_magnitude;  // largest m of the row
  std::array<int32_t, 3> tables;
  int32_t count;  // tables to try
};
inline constexpr std::array<TableCandidates, 19> TABLE_CANDIDATES = {{
    {0, {0, 0, 0}, 1},
    {1, {1, 0, 0}, 1},
    {2, {2, 3, 0}, 2},
    {3, {5, 6, 0}, 2},
    {5, {7, 8, 9}, 3},
    {7, {10, 11, 12}, 3},
    {15, {13, 15, 0}, 2},
    {16, {16, 0, 0}, 1},
    {18, {17, 0, 0}, 1},
    {22, {18, 0, 0}, 1},
    {30, {19, 24, 0}, 2},
    {46, {25, 20, 0}, 2},
    {78, {20, 26, 0}, 2},
    {142, {27, 21, 0}, 2},
    {270, {21, 28, 0}, 2},
    {526, {29, 22, 0}, 2},
    {1038, {22, 30, 0}, 2},
    {2062, {30, 23, 0}, 2},
    {0x7fffffff, {31, 23, 0}, 2},
}};
// Row of TABLE_CANDIDATES for a region maximum m >= 0.
int32_t huffman_candidate_row(int32_t m);
// Cheapest candidate table for the lines [begin, end) whose largest magnitude
// is m (0 for no lines): the table into `table`, its bits returned; ties keep
// the earlier candidate.
int32_t cheapest_table_bits(std::span<const int32_t, 576> quantized, int32_t begin, int32_t end,
                            int32_t m, int32_t& table);
// The bits of lines [begin, end) under each candidate table of row `row`,
// candidate k in the 16-bit lane k. Sums are linear: the sum of a range is
// the difference of two prefix sums, exact lane by lane while no lane of
// the range itself exceeds 16 bits (a big-value region never does under a
// row that fits its maximum).
uint64_t packed_candidate_bits(std::span<const int32_t, 576> quantized, int32_t begin, int32_t end,
                               int32_t row);
// The same sums and choice where the caller knows every magnitude of the
// lines at most the row's largest (the rows below the escape tables then
// look their pairs up unclipped).
uint64_t packed_candidate_bits_held(std::span<const int32_t, 576> quantized, int32_t begin,
                                    int32_t end, int32_t row);
int32_t cheapest_table_bits_held(std::span<const int32_t, 576> quantized, int32_t begin,
                                 int32_t end, int32_t m, int32_t& table);
// Cheapest lane of a packed sum of row `row`: its table into `table`, its
// bits returned (0 for the row of table 0); ties keep the earlier candidate.
inline int32_t cheapest_packed(uint64_t sum, int32_t row, int32_t& table) {
  const TableCandidates& c = TABLE_CANDIDATES[static_cast<size_t>(row)];
  table = c.tables[0];
  if (table == 0) return 0;  // the row of an all-zero region
  // Without a branch (which lane wins is unpredictable): the lanes past the
  // row's candidates read as the largest lane value, never cheaper than a
  // candidate (a tie keeps the earlier table).
  const uint64_t s = sum | (~uint64_t{0} << (16 * c.count));
  int32_t best = static_cast<int32_t>(s & 0xffff);
  for (size_t k = 1; k < 3; ++k) {
    const auto bits = static_cast<int32_t>((s >> (16 * k)) & 0xffff);
    const bool cheaper = bits < best;
    best = cheaper ? bits : best;
    table = cheaper ? c.tables[k] : table;
  }
  return best;
}

// Chooses the tables for one channel from its band maxima and quantized
// magnitudes (bands below nsfb; lines from band_start[nsfb] on are 0), stores
// the choice in state.choice[channel] and returns its Huffman bits.
int32_t choose_huffman(HuffmanState& state, const BandTables& bands,
                       std::span<const int32_t, 21> band_max,
                       std::span<const int32_t, 576> quantized, int32_t nsfb, int32_t channel);
// Where the big values of lines [0, nz_end) end (an even line) and how many
// count1 quadruples follow, for lines coded without band boundaries.
struct HuffmanExtent {
  int32_t big_end;
  int32_t quads;
};
HuffmanExtent huffman_extent(std::span<const int32_t, 576> quantized, int32_t nz_end);
// Switched granules (start, short and stop blocks): two big-value regions
// split at line `region1_start` (implied by the block type), then count1.
// `q` is in coding order (for short blocks by band, window, line). Stores the
// choice (r0 holds the region split line) and returns its Huffman bits.
int32_t choose_huffman_switched(HuffmanState& state, std::span<const int32_t, 576> q,
                                int32_t region1_start, int32_t channel);
// Copies a switched choice into the side-information record (block_type
// must be set): tables 0 and 1, big_values, count1 and the region pairs.
void apply_huffman_switched(GranuleInfo& granule_info, const HuffmanState& state, int32_t channel);
// Bits of the first `lines` values (rounded up to pairs) under table 0..31;
// 0 when lines <= 0 or the table codes nothing.
int32_t region_bits(int32_t table, std::span<const int32_t> values, int32_t lines);
// Bits of `quads` quadruples under count1 table B (table_b 1) or A (0).
int32_t count1_bits(int32_t table_b, std::span<const int32_t> values, int32_t quads);
// Both: {table A's, table B's} in one pass.
std::array<int32_t, 2> count1_bits_both(std::span<const int32_t> values, int32_t quads);
// Copies state.choice[channel] into the side-information record; a choice of
// 0 bits zeroes the region fields (count1table_select is then left alone).
void apply_huffman_choice(GranuleInfo& granule_info, const HuffmanState& state,
                          const BandTables& bands, int32_t channel);
// Writes the Huffman data of one channel as recorded in `granule_info`;
// returns the part 2 and 3 bits, counted from w.part2_start. Magnitudes are
// expected within each table's range (at most MAX_CODABLE_MAGNITUDE; asserted
// in debug builds); release builds write out-of-range escapes saturated so
// the stream stays decodable.
int32_t write_huffman(Layer3BitWriter& w, const GranuleInfo& granule_info,
                      std::span<const int32_t, 576> quantized,
                      std::span<const uint8_t, 576> sign_bytes);

}  // namespace velqa::layer3
