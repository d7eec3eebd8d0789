// Layer III Huffman coding: table choice, bit counts and the written data,
// read back by a small table-driven decoder built from the CSV code tables at
// test time (independent of the generated tables).
#include "layer3/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "layer3/huffman_tables.h"
#include "layer3/layer3_bit_reader.h"

namespace velqa::layer3 {
namespace {

using test::BitReader;

// ------------------------------------------------------ reference tables

struct Code {
  // Right-aligned bits, so leading zeros are lost here: the words 01 and 001 both hold 1 and
  // differ in `length` alone. That is why the reverse maps below use the pair (length, code) as
  // their key.
  uint32_t code = 0;
  int length = 0;
};

// Code words indexed both ways: by value, to price a pair or quadruple, and by code word, to
// decode one. load_reference() fills both directions from the same CSV rows, so they cannot
// disagree.
struct RefTables {
  // Code arrays by the CSV's table number (1..15, 16, 24).
  std::map<int, std::map<std::pair<int, int>, Code>> pairs;
  std::map<int, std::map<std::pair<int, uint32_t>, std::pair<int, int>>> pair_by_code;
  // Maps a table_select value to the CSV table whose code words it uses. Several values from 16 up
  // can share one code table and differ in `linbits` alone.
  std::array<int, 32> code_table{};
  std::array<int, 32> linbits{};
  // The inner index packs four 0/1 magnitudes with the first line in the highest bit, so 1,0,1,0
  // is index 10.
  std::array<std::array<Code, 16>, 2> quads{};  // [0] A, [1] B
  std::array<std::map<std::pair<int, uint32_t>, int>, 2> quad_by_code;
};

// Splits plain comma-separated lines with no support for quoting. A file that cannot be opened and
// one holding just a header both give an empty result, which load_reference() treats as missing
// data. An empty last cell is dropped, so columns must be indexed with that in mind.
std::vector<std::vector<std::string>> read_csv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  if (!in) return rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// Shifts the word in from its first character: "0101" goes 0, 1, 2, 5. The word's length is not
// kept in the result, so callers take it from a separate CSV column.
uint32_t from_bits(const std::string& bits) {
  uint32_t v = 0;
  for (char c : bits) v = (v << 1) | static_cast<uint32_t>(c == '1');
  return v;
}

std::optional<RefTables> load_reference() {
  const std::string dir = std::string(VELQA_TEST_DATA_DIR) + "/";
  const auto pairs = read_csv(dir + "huffman_pairs.csv");
  const auto linbits = read_csv(dir + "huffman_linbits.csv");
  const auto quads = read_csv(dir + "huffman_quads.csv");
  // One missing file makes the whole reference unusable; a partly filled RefTables would make the
  // .at() lookups throw in the middle of a test.
  if (pairs.empty() || linbits.empty() || quads.empty()) return std::nullopt;
  RefTables ref;
  for (const auto& r : pairs) {
    const int t = std::stoi(r[0]);
    const int x = std::stoi(r[1]);
    const int y = std::stoi(r[2]);
    const Code c{from_bits(r[5]), std::stoi(r[3])};
    ref.pairs[t][{x, y}] = c;
    ref.pair_by_code[t][{c.length, c.code}] = {x, y};
  }
  // Tables below 16 use their own code words and keep linbits 0. The linbits rows that follow then
  // set the entries they name.
  for (int t = 0; t < 16; ++t) ref.code_table[t] = t;
  for (const auto& r : linbits) {
    const int t = std::stoi(r[0]);
    ref.code_table[t] = std::stoi(r[1]);
    ref.linbits[t] = std::stoi(r[2]);
  }
  for (const auto& r : quads) {
    const int k = r[0] == "B" ? 1 : 0;
    const int idx = std::stoi(r[1]);
    const Code c{from_bits(r[8]), std::stoi(r[6])};
    ref.quads[k][idx] = c;
    ref.quad_by_code[k][{c.length, c.code}] = idx;
  }
  return ref;
}

// Loads the CSV files on the first call and keeps the result for the rest of the run, so the
// pointer stays valid across tests. A failed load is remembered as well and gives null each time.
const RefTables* reference() {
  static const std::optional<RefTables> ref = load_reference();
  return ref ? &*ref : nullptr;
}

// Declares the local `ref` that the test body uses. ASSERT_NE returns from the enclosing function
// on failure, so this fits only where a plain `return;` is allowed, such as a test body.
#define REQUIRE_REFERENCE()           \
  const RefTables* ref = reference(); \
  ASSERT_NE(ref, nullptr) << "Huffman CSV tables not found in " VELQA_TEST_DATA_DIR;

// These tables have no code words: a region using one costs 0 bits and decodes to zeros. Callers
// must test for them before looking into the pair maps.
bool table_codes_nothing(int t) { return t == 0 || t == 4 || t == 14; }

// Largest magnitude of a table from the reference data.
int reference_max(const RefTables& ref, int t) {
  if (table_codes_nothing(t)) return 0;
  // The escape value 15 plus the largest number the linbits field can hold. With 4 linbits that is
  // 15 + 16 - 1 = 30.
  if (t >= 16) return 15 + (1 << ref.linbits[t]) - 1;
  int n = 0;
  // Looks at x alone, which is enough as long as x and y of a table cover the same range.
  for (const auto& [xy, code] : ref.pairs.at(t)) n = std::max(n, xy.first);
  return n;
}

// Cost of a pair straight from the code lengths.
int reference_pair_bits(const RefTables& ref, int t, int x, int y) {
  if (table_codes_nothing(t)) return 0;
  const int lin = ref.linbits[t];
  // Escape tables have code words up to 15; anything larger is looked up as 15 and its excess is
  // carried by linbits.
  const int cx = t >= 16 ? std::min(x, 15) : x;
  const int cy = t >= 16 ? std::min(y, 15) : y;
  // The code length plus one sign bit for each nonzero value; zeros carry no sign.
  int bits = ref.pairs.at(ref.code_table[t]).at({cx, cy}).length + (x != 0) + (y != 0);
  // A value of exactly 15 pays for linbits too, since the decoder reads the field whenever it sees
  // 15. With 4 linbits, (20, 0) costs the length of code (15, 0), plus 1 sign bit, plus 4.
  if (t >= 16) bits += lin * ((x >= 15) + (y >= 15));
  return bits;
}

// ------------------------------------------------------------- decoder

std::pair<int, int> decode_pair(const RefTables& ref, BitReader& r, int t) {
  const auto& codes = ref.pair_by_code.at(ref.code_table[t]);
  uint32_t code = 0;
  // Grows the word bit by bit and stops at the first match. That is unambiguous because no word of
  // a prefix code begins another one.
  for (int len = 1; len <= 19; ++len) {
    code = (code << 1) | r.bit();
    const auto it = codes.find({len, code});
    if (it != codes.end()) return it->second;
  }
  // Records a non-fatal failure and returns a zero pair, so decoding goes on from a position 19
  // bits further and later checks may fail as a consequence.
  ADD_FAILURE() << "no code word of table " << t;
  return {0, 0};
}

// Returns the quadruple index, not the four values: the caller unpacks it from the highest bit
// down and then reads a sign for each 1.
int decode_quad(const RefTables& ref, BitReader& r, int k) {
  uint32_t code = 0;
  for (int len = 1; len <= 6; ++len) {
    code = (code << 1) | r.bit();
    const auto it = ref.quad_by_code[k].find({len, code});
    if (it != ref.quad_by_code[k].end()) return it->second;
  }
  ADD_FAILURE() << "no count1 code word";
  return 0;
}

// Reads a bit only for a nonzero magnitude, so the read position after a zero is unchanged. A set
// bit means negative.
int signed_value(BitReader& r, int magnitude) {
  if (magnitude == 0) return 0;
  return r.bit() ? -magnitude : magnitude;
}

// Decodes part 3 of a long-block granule as a decoder does: big values by
// regions from region0_count and region1_count, then count1 quadruples until
// part2_3_length bits (counted from `part2_start`) are used up.
std::array<int32_t, 576> decode_granule(const RefTables& ref, const std::vector<uint8_t>& bytes,
                                        int part2_start, int part2_bits, const GranuleInfo& gi,
                                        const BandTables& bands) {
  std::array<int32_t, 23> bounds{};
  for (int i = 0; i < 22; ++i) bounds[i] = bands.band_start[i];
  bounds[22] = 576;
  BitReader r(bytes);
  r.seek(static_cast<size_t>(part2_start + part2_bits));
  const size_t end = static_cast<size_t>(part2_start + gi.part2_3_length);
  std::array<int32_t, 576> out{};
  const int big_lines = 2 * gi.big_values;
  // The stored counts are one less than the number of bands, hence + 1 here and + 2 for the sum
  // below. Counts 5 and 7 give boundaries at bands 6 and 14. The inner min keeps the index inside
  // `bounds`, the outer one stops a region at the end of the big values.
  const int region1 = std::min(bounds[std::min(gi.region0_count + 1, 22)], big_lines);
  const int region2 =
      std::min(bounds[std::min(gi.region0_count + gi.region1_count + 2, 22)], big_lines);
  for (int i = 0; i < big_lines; i += 2) {
    const int t = gi.table_select[i < region1 ? 0 : i < region2 ? 1 : 2];
    // Takes no bits from the stream; both lines keep the zero they were initialised with.
    if (table_codes_nothing(t)) continue;
    auto [x, y] = decode_pair(ref, r, t);
    // The order in the stream is the pair's code word, linbits of x, sign of x, linbits of y, sign
    // of y. Reading both linbits fields before the signs would misread any escaped pair.
    if (t >= 16 && x == 15) x += static_cast<int>(r.get(ref.linbits[t]));
    out[i] = signed_value(r, x);
    if (t >= 16 && y == 15) y += static_cast<int>(r.get(ref.linbits[t]));
    out[i + 1] = signed_value(r, y);
  }
  const int k = gi.count1table_select ? 1 : 0;
  // The number of quadruples is not transmitted, so the bit position decides when to stop. The
  // line limit keeps a wrong length from writing past `out`.
  for (int i = big_lines; r.position() < end && i + 4 <= 576; i += 4) {
    const int idx = decode_quad(ref, r, k);
    for (int j = 0; j < 4; ++j) out[i + j] = signed_value(r, (idx >> (3 - j)) & 1);
  }
  // The loop can step over `end` inside a quadruple, so equality is needed to show that the last
  // code word finished exactly there.
  EXPECT_EQ(r.position(), end) << "part 3 ends exactly at part2_3_length";
  EXPECT_FALSE(r.overrun());
  return out;
}

// ------------------------------------------------------------ fixtures

BandTables bands_of_row(int row) {
  common::StreamParams p;
  // Six rows, two ids with three sampling-frequency indices each. Row 3 becomes id 1, index 0, the
  // 44100 Hz layout that the tests with fixed line numbers rely on.
  p.id = row / 3;
  p.sampling_frequency = row % 3;
  BandTables bands;
  band_tables_setup(bands, p);
  return bands;
}

// Input for the chooser and the writer. `q` holds magnitudes and `sign` is 1 for negative lines.
// `band_max` is derived from `q`, so compute_band_max() must run again after each change to `q` or
// `nsfb`.
struct Channel {
  std::array<int32_t, 576> q{};
  std::array<uint8_t, 576> sign{};
  std::array<int32_t, 21> band_max{};
  int32_t nsfb = 21;
};

void compute_band_max(Channel& ch, const BandTables& bands) {
  // Clears all bands first, so those at or above `nsfb` report 0 and no maximum from an earlier
  // fill survives.
  ch.band_max.fill(0);
  for (int sfb = 0; sfb < ch.nsfb; ++sfb) {
    for (int i = bands.band_start[sfb]; i < bands.band_start[sfb + 1]; ++i) {
      ch.band_max[sfb] = std::max(ch.band_max[sfb], ch.q[i]);
    }
  }
}

// A random spectrum whose magnitudes fall off with frequency, with the
// largest magnitude `peak` present at a random line.
Channel random_channel(std::mt19937& rng, const BandTables& bands, int peak) {
  Channel ch;
  // One trial in four limits the coded bands to between 1 and 21, to cover spectra that stop
  // early.
  ch.nsfb = (rng() % 4 == 0) ? 1 + static_cast<int32_t>(rng() % 21) : 21;
  const int lines = bands.band_start[ch.nsfb];
  for (int sfb = 0; sfb < ch.nsfb; ++sfb) {
    const int kind = static_cast<int>(rng() % 4);
    // Goes from 1 at band 0 to 1/6 at band 20 and is squared below, so a peak of 2063 allows at
    // most 57 in band 20.
    const double fall = 1.0 - static_cast<double>(sfb) / 24.0;
    // A quarter of the bands are silent and a quarter hold nothing above 1, which gives the count1
    // part and the small tables work even when `peak` is large.
    int local = kind == 0   ? 0
                : kind == 1 ? std::min(peak, 1)
                            : static_cast<int>(peak * fall * fall * (rng() % 101) / 100.0);
    for (int i = bands.band_start[sfb]; i < bands.band_start[sfb + 1]; ++i) {
      ch.q[i] = (local > 0 && rng() % 3 != 0) ? static_cast<int32_t>(rng() % (local + 1)) : 0;
    }
  }
  // Placed in three of four trials, and below `lines` so that it falls in a coded band. Without it
  // the scaled random values rarely reach `peak` itself.
  if (peak > 0 && lines > 0 && rng() % 4 != 0) ch.q[rng() % lines] = peak;
  // Zero lines get random signs too, which shows that the writer spends no sign bit on them.
  for (auto& s : ch.sign) s = static_cast<uint8_t>(rng() & 1);
  compute_band_max(ch, bands);
  return ch;
}

// `chosen_bits` covers the Huffman data alone, while `written_bits` also includes the part 2 bits
// in front of it; expect_round_trip() adds them before comparing.
struct Coded {
  GranuleInfo gi;
  int32_t chosen_bits = 0;
  int32_t written_bits = 0;
  int32_t part2_start = 0;
  std::vector<uint8_t> bytes;
};

// Chooses, applies and writes one channel after `part2_bits` bits of
// scalefactor stand-in.
Coded code_channel(const Channel& ch, const BandTables& bands, int channel = 1,
                   int part2_bits = 13) {
  Coded c;
  HuffmanState state;
  c.chosen_bits = choose_huffman(state, bands, ch.band_max, ch.q, ch.nsfb, channel);
  EXPECT_EQ(c.chosen_bits, state.choice[channel].bits);
  apply_huffman_choice(c.gi, state, bands, channel);
  c.bytes.assign(2048, 0);
  Layer3BitWriter w;
  writer_reset(w, c.bytes.data());
  // Three bits leave the channel's start off a byte boundary, so a length measured from the start
  // of the buffer or from a whole byte would show up.
  writer_put(w, 0x5, 3);  // unrelated bits before this channel
  c.part2_start = writer_position(w);
  // Must be set before write_huffman(), whose returned length counts from this position and so
  // includes the part 2 bits written next.
  w.part2_start = c.part2_start;
  writer_put(w, 0x1ABC & ((1u << part2_bits) - 1), part2_bits);
  c.written_bits = write_huffman(w, c.gi, ch.q, ch.sign);
  c.gi.part2_3_length = c.written_bits;
  // Bits still held by the writer reach the buffer here; `bytes` is not complete for decoding
  // before this call.
  writer_flush(w);
  return c;
}

void expect_round_trip(const RefTables& ref, const Channel& ch, const BandTables& bands,
                       const Coded& c, int part2_bits = 13) {
  // Compares three independent views of one channel: the predicted size, the layout fields and the
  // decoded lines. A wrong price and a wrong code word therefore fail in different places.
  EXPECT_EQ(c.written_bits, c.chosen_bits + part2_bits) << "written bits equal the count";
  EXPECT_LE(2 * c.gi.big_values + 4 * std::max(c.gi.count1, 0), 576);
  EXPECT_EQ(c.gi.region_pairs[0] + c.gi.region_pairs[1] + c.gi.region_pairs[2], c.gi.big_values);
  const auto decoded = decode_granule(ref, c.bytes, c.part2_start, part2_bits, c.gi, bands);
  for (int i = 0; i < 576; ++i) {
    // A sign set on a zero line is ignored, since such a line has no sign bit in the stream.
    const int32_t expected = ch.sign[i] && ch.q[i] ? -ch.q[i] : ch.q[i];
    ASSERT_EQ(decoded[i], expected) << "line " << i;
  }
}

// Covers the limits of the small tables, then both sides of each escape limit 15 + 2^n - 1: 30 =
// 15 + 15 still fits 4 linbits, 31 needs a fifth.
constexpr std::array<int, 32> PEAKS = {
    0,   1,   2,   3,    4,    5,    7,    8,
    15,  16,  17,  18,   19,   22,   23,   30,
    31,  46,  47,  78,   79,   142,  143,  270,
    271, 526, 527, 1038, 1039, 2062, 2063, MAX_CODABLE_MAGNITUDE};

// ------------------------------------------------------- bit counters

TEST(HuffmanBits, RegionBitsMatchCodeLengths) {
  REQUIRE_REFERENCE();
  const uint32_t seed = 1357;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int t = 0; t < 32; ++t) {
    const int top = reference_max(*ref, t);
    EXPECT_EQ(HUFFMAN_MAX_VALUE[t], top) << "table " << t;
    std::vector<int32_t> v(101);
    for (int trial = 0; trial < 20; ++trial) {
      for (auto& x : v) x = static_cast<int32_t>(rng() % (top + 1));
      // The first trial puts the table's largest value in both positions, as x of the first pair
      // and as y of the second.
      if (trial == 0 && top > 0) v[0] = v[3] = top;
      const int lines = 1 + static_cast<int>(rng() % 100);  // odd counts round up to pairs
      int expected = 0;
      // For 7 lines this prices 4 pairs, so v[7] counts although it lies past the requested
      // length. The vector has room for that extra element.
      for (int i = 0; i < (lines + 1) / 2; ++i) {
        expected += reference_pair_bits(*ref, t, v[2 * i], v[2 * i + 1]);
      }
      EXPECT_EQ(region_bits(t, v, lines), expected) << "table " << t << " lines " << lines;
    }
    EXPECT_EQ(region_bits(t, v, 0), 0);
    // A zero or negative length is an empty region and costs nothing, so callers need no check of
    // their own.
    EXPECT_EQ(region_bits(t, v, -3), 0);
  }
}

TEST(HuffmanBits, Count1BitsOfBothTables) {
  REQUIRE_REFERENCE();
  std::vector<int32_t> v(64);
  for (int idx = 0; idx < 16; ++idx) {
    // Unpacks the index with the first line in the highest bit: 10 becomes 1, 0, 1, 0 and has two
    // sign bits.
    for (int j = 0; j < 4; ++j) v[j] = (idx >> (3 - j)) & 1;
    const int signs = __builtin_popcount(static_cast<unsigned>(idx));
    EXPECT_EQ(count1_bits(0, v, 1), ref->quads[0][idx].length + signs) << idx;
    EXPECT_EQ(count1_bits(1, v, 1), 4 + signs) << idx;
    EXPECT_EQ(ref->quads[1][idx].length, 4);
    // Table B is the inverted index in 4 bits: index 0 is 1111 and index 15 is 0000.
    EXPECT_EQ(ref->quads[1][idx].code, 15u - idx);
  }
  std::fill(v.begin(), v.end(), 1);
  EXPECT_EQ(count1_bits(1, v, 16), 16 * 8);
  EXPECT_EQ(count1_bits(0, v, 0), 0);
  EXPECT_EQ(count1_bits(1, v, -1), 0);
  // Both tables in one pass: the two sums, over mixed quadruples too.
  std::mt19937 rng(5);
  for (int32_t& x : v) x = static_cast<int32_t>(rng() % 2);
  for (const int32_t quads : {0, 1, 7, 16}) {
    const std::array<int32_t, 2> both = count1_bits_both(v, quads);
    EXPECT_EQ(both[0], count1_bits(0, v, quads)) << quads;
    EXPECT_EQ(both[1], count1_bits(1, v, quads)) << quads;
  }
}

// ----------------------------------------------------------- round trip

TEST(HuffmanRoundTrip, RandomSpectraOfEveryMagnitudeRangeAtEveryRate) {
  REQUIRE_REFERENCE();
  const uint32_t seed = 8206;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::array<int, 32> table_used{};
  std::array<int, 2> count1_used{};
  for (int row = 0; row < 6; ++row) {
    const BandTables bands = bands_of_row(row);
    for (int peak : PEAKS) {
      for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(testing::Message() << "row " << row << " peak " << peak << " trial " << trial);
        const Channel ch = random_channel(rng, bands, peak);
        const Coded c = code_channel(ch, bands);
        expect_round_trip(*ref, ch, bands, c);
        // A fatal assertion inside expect_round_trip() leaves only that helper, so the test has to
        // stop itself here.
        if (HasFatalFailure()) return;
        for (int r = 0; r < 3; ++r) {
          // Empty regions are left out, since their table_select entry coded nothing and would
          // count as use of a table.
          if (c.gi.region_pairs[r] > 0) ++table_used[c.gi.table_select[r]];
        }
        if (c.gi.count1 > 0) ++count1_used[c.gi.count1table_select];
      }
    }
  }
  // The spectra exercised every table of the candidate list and both count1 tables.
  for (const TableCandidates& row : TABLE_CANDIDATES) {
    for (int k = 0; k < row.count; ++k) {
      if (row.tables[k] != 0) {
        EXPECT_GT(table_used[row.tables[k]], 0) << "table " << row.tables[k];
      }
    }
  }
  EXPECT_GT(count1_used[0], 0);
  EXPECT_GT(count1_used[1], 0);
}

// The fast pricing of choose_huffman agrees with region_bits and
// count1_bits: each region gets the cheapest candidate, ties going to the
// earlier one.
// The row of a magnitude is the first whose largest magnitude holds it (the
// look-up of the small magnitudes and the walk above them alike).
TEST(HuffmanChoiceTest, CandidateRowIsTheFirstThatHoldsTheMagnitude) {
  // Runs two past the codable limit, so the last row must hold those magnitudes as well; otherwise
  // the walk below would leave the table.
  for (int32_t m = 0; m <= MAX_CODABLE_MAGNITUDE + 2; ++m) {
    size_t first = 0;
    while (TABLE_CANDIDATES[first].max_magnitude < m) ++first;
    ASSERT_EQ(huffman_candidate_row(m), static_cast<int32_t>(first)) << "magnitude " << m;
  }
}

// Lines held by their row price the same unclipped as clipped, in every row
// (escape rows clip above 15 either way), and choose the same table.
TEST(HuffmanChoiceTest, HeldLinesPriceAsTheClippedSum) {
  std::mt19937 rng(77);
  for (size_t row = 0; row < TABLE_CANDIDATES.size(); ++row) {
    // Keeps the values codable for a row whose stated maximum lies above the limit.
    const int32_t top = std::min(TABLE_CANDIDATES[row].max_magnitude, MAX_CODABLE_MAGNITUDE);
    for (int32_t trial = 0; trial < 20; ++trial) {
      std::array<int32_t, 576> q{};
      for (int32_t& v : q) v = static_cast<int32_t>(rng() % static_cast<uint32_t>(top + 1));
      // Both ends are even, so the range is whole pairs. It may be empty, and its end is at most
      // 198 + 374 = 572, inside the 576 lines.
      const int32_t begin = 2 * static_cast<int32_t>(rng() % 100);
      const int32_t end = begin + 2 * static_cast<int32_t>(rng() % 188);
      const std::span<const int32_t, 576> lines(q);
      const auto r = static_cast<int32_t>(row);
      ASSERT_EQ(packed_candidate_bits_held(lines, begin, end, r),
                packed_candidate_bits(lines, begin, end, r))
          << "row " << row;
      // The true maximum can belong to an earlier row than `row`, and the table choice has to
      // follow the maximum.
      int32_t m = 0;
      for (int32_t i = begin; i < end; ++i) m = std::max(m, q[static_cast<size_t>(i)]);
      int32_t held_table = -1, table = -1;
      ASSERT_EQ(cheapest_table_bits_held(lines, begin, end, m, held_table),
                cheapest_table_bits(lines, begin, end, m, table));
      ASSERT_EQ(held_table, table);
    }
  }
}

TEST(HuffmanChoiceTest, ChosenTablesAreTheCheapestCandidates) {
  const uint32_t seed = 97531;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const BandTables bands = bands_of_row(3);
  for (int peak : PEAKS) {
    for (int trial = 0; trial < 20; ++trial) {
      const Channel ch = random_channel(rng, bands, peak);
      HuffmanState state;
      const int32_t bits = choose_huffman(state, bands, ch.band_max, ch.q, ch.nsfb, 0);
      const HuffmanChoice& h = state.choice[0];
      // r0 and r1 are band indices and are turned into lines here, while big_end is already a
      // line.
      const std::array<int32_t, 4> start = {0, bands.band_start[h.r0], bands.band_start[h.r1],
                                            h.big_end};
      int32_t total = 0;
      for (int r = 0; r < 3; ++r) {
        int32_t m = 0;
        for (int i = start[r]; i < start[r + 1]; ++i) m = std::max(m, ch.q[i]);
        const TableCandidates& cand = TABLE_CANDIDATES[huffman_candidate_row(m)];
        const std::span<const int32_t> lines(ch.q.data() + start[r], 576 - start[r]);
        int32_t best = region_bits(cand.tables[0], lines, start[r + 1] - start[r]);
        int32_t best_table = cand.tables[0];
        for (int k = 1; k < cand.count; ++k) {
          const int32_t b = region_bits(cand.tables[k], lines, start[r + 1] - start[r]);
          // Strictly less, so a later candidate that merely equals the best does not replace it.
          if (b < best) {
            best = b;
            best_table = cand.tables[k];
          }
        }
        EXPECT_EQ(h.table[r], best_table) << "peak " << peak << " region " << r;
        total += best;
      }
      const std::span<const int32_t> quads(ch.q.data() + h.big_end, 576 - h.big_end);
      const int32_t a = count1_bits(0, quads, h.count1_quads);
      const int32_t b = count1_bits(1, quads, h.count1_quads);
      // Ties go to table 1 here, unlike the regions, where the earlier table wins. With no
      // quadruples both sums are 0 and the choice is 1 as well.
      EXPECT_EQ(h.count1_table, a < b ? 0 : 1);
      total += std::min(a, b);
      EXPECT_EQ(bits, total) << "peak " << peak;
    }
  }
}

// --------------------------------------------------------- edge cases

Channel channel_from(const BandTables& bands, std::initializer_list<std::pair<int, int>> lines,
                     int32_t nsfb = 21) {
  Channel ch;
  ch.nsfb = nsfb;
  for (const auto& [line, value] : lines) ch.q[line] = value;
  // Needed after the lines are set, because the chooser receives the band maxima as a separate
  // argument.
  compute_band_max(ch, bands);
  return ch;
}

TEST(HuffmanChoiceTest, AllZeroSpectrum) {
  for (int row = 0; row < 6; ++row) {
    const BandTables bands = bands_of_row(row);
    const Channel ch = channel_from(bands, {});
    HuffmanState state;
    EXPECT_EQ(choose_huffman(state, bands, ch.band_max, ch.q, ch.nsfb, 0), 0);
    const HuffmanChoice& h = state.choice[0];
    // Even silence counts as two big bands, so that regions 0 and 1 have a band each.
    EXPECT_EQ(h.big_sfb, 2);
    EXPECT_EQ(h.big_end, bands.band_start[2]);
    EXPECT_EQ(h.table, (std::array<int32_t, 3>{0, 0, 0}));
    EXPECT_LE(h.count1_quads, 0);
    GranuleInfo gi;
    // Every field starts with a nonzero value, so the zeros expected below can only come from
    // apply_huffman_choice().
    gi.count1table_select = 1;
    gi.big_values = 9;
    gi.region0_count = 3;
    gi.region_pairs = {1, 2, 3};
    gi.count1 = 4;
    gi.table_select = {5, 6, 7};
    apply_huffman_choice(gi, state, bands, 0);
    EXPECT_EQ(gi.big_values, 0);
    EXPECT_EQ(gi.region0_count, 0);
    EXPECT_EQ(gi.region1_count, 0);
    EXPECT_EQ(gi.count1, 0);
    EXPECT_EQ(gi.table_select, (std::array<int32_t, 3>{0, 0, 0}));
    EXPECT_EQ(gi.region_pairs, (std::array<int32_t, 3>{0, 0, 0}));
    EXPECT_EQ(gi.count1table_select, 1) << "left as it was";
    // Nothing is written for it.
    std::array<uint8_t, 8> buf{};
    Layer3BitWriter w;
    writer_reset(w, buf.data());
    w.part2_start = 0;
    EXPECT_EQ(write_huffman(w, gi, ch.q, ch.sign), 0);
  }
}

TEST(HuffmanChoiceTest, BigValueEndAfterLastMagnitudeAboveOne) {
  const BandTables bands = bands_of_row(3);  // 44100 Hz: band 2 is lines 8..11
  struct Case {
    int line;
    int expected_big_end;
  };
  // The expected end is line + 2 rounded up to even: 10 gives 12, and 9 gives 11, hence 12. An odd
  // line thus takes in one pair more than its own, so 11 ends at 14. The 1s after it do not move
  // the end.
  for (const Case& tc : {Case{9, 12}, Case{10, 12}, Case{11, 14}, Case{100, 102}, Case{101, 104}}) {
    const Channel ch = channel_from(bands, {{0, 1}, {tc.line, 2}, {tc.line + 1, 1}, {200, 1}});
    HuffmanState state;
    choose_huffman(state, bands, ch.band_max, ch.q, ch.nsfb, 0);
    EXPECT_EQ(state.choice[0].big_end, tc.expected_big_end) << "last value above 1 at " << tc.line;
  }
}

TEST(HuffmanChoiceTest, RegionsForBigSfb2And21) {
  for (int row = 0; row < 6; ++row) {
    const BandTables bands = bands_of_row(row);
    struct Case {
      int big_sfb;
      int r0;
      int r1;
    };
    for (const Case& tc : {Case{2, 1, 2}, Case{3, 1, 2}, Case{10, 3, 7}, Case{21, 6, 14}}) {
      // The single 3 sits on the first line of band big_sfb - 1, which makes big_sfb the number of
      // bands up to and including the last one with a value above 1.
      const Channel ch = channel_from(bands, {{bands.band_start[tc.big_sfb - 1], 3}});
      HuffmanState state;
      choose_huffman(state, bands, ch.band_max, ch.q, ch.nsfb, 1);
      const HuffmanChoice& h = state.choice[1];
      EXPECT_EQ(h.big_sfb, tc.big_sfb);
      EXPECT_EQ(h.r0, tc.r0) << "big_sfb " << tc.big_sfb;
      EXPECT_EQ(h.r1, tc.r1) << "big_sfb " << tc.big_sfb;
      GranuleInfo gi;
      apply_huffman_choice(gi, state, bands, 1);
      // The stored counts are one less than the bands in the region: r0 = 6 and r1 = 14 give 5 and
      // 7.
      EXPECT_EQ(gi.region0_count, tc.r0 - 1);
      EXPECT_EQ(gi.region1_count, tc.r1 - tc.r0 - 1);
    }
  }
}

// A region both candidates price equally keeps the primary table; a
// strictly cheaper alternative is taken.
TEST(HuffmanChoiceTest, TiesKeepTheEarlierTable) {
  const BandTables bands = bands_of_row(3);
  // Region 0 at 44100 Hz with big_sfb 21 is bands 0..5: lines 0..23, 12
  // pairs. Fill it with n pairs a (holding a 2) and 12 - n pairs b and look
  // for a tie and for a region where table 3 is cheaper than table 2.
  using Region = std::vector<int32_t>;
  std::optional<Region> tie;
  std::optional<Region> cheaper3;
  for (int a = 0; a < 9; ++a) {
    // `a` stands for the pair (a / 3, a % 3). At least one half must be 2, so that the region's
    // maximum is 2 for any n, including n = 1.
    if (a / 3 != 2 && a % 3 != 2) continue;
    for (int b = 0; b < 9; ++b) {
      for (int n = 1; n <= 12; ++n) {
        Region v;
        for (int i = 0; i < 12; ++i) {
          const int p = i < n ? a : b;
          v.push_back(p / 3);
          v.push_back(p % 3);
        }
        const int b2 = region_bits(2, v, 24);
        const int b3 = region_bits(3, v, 24);
        if (b2 == b3 && !tie) tie = v;
        if (b3 < b2 && !cheaper3) cheaper3 = v;
      }
    }
  }
  ASSERT_TRUE(tie.has_value());
  ASSERT_TRUE(cheaper3.has_value());
  for (const auto& [region, table] : {std::pair{*tie, 2}, std::pair{*cheaper3, 3}}) {
    Channel ch;
    std::copy(region.begin(), region.end(), ch.q.begin());
    // A 2 far up the spectrum stretches the big values until region 0 covers exactly the 24 lines
    // searched above. The r0 check below guards that, because the table comparison means nothing
    // for another region size.
    ch.q[400] = 2;
    compute_band_max(ch, bands);
    HuffmanState state;
    choose_huffman(state, bands, ch.band_max, ch.q, ch.nsfb, 0);
    ASSERT_EQ(state.choice[0].r0, 6);
    EXPECT_EQ(state.choice[0].table[0], table);
  }
}

TEST(HuffmanChoiceTest, Count1TableChoice) {
  const BandTables bands = bands_of_row(3);
  // Zero quadruples: table A codes each in 1 bit against 4 in table B.
  {
    const Channel ch = channel_from(bands, {{0, 2}, {40, 1}, {60, 1}});
    HuffmanState state;
    choose_huffman(state, bands, ch.band_max, ch.q, ch.nsfb, 0);
    EXPECT_EQ(state.choice[0].count1_table, 0);
    EXPECT_GT(state.choice[0].count1_quads, 5);
  }
  // Quadruples of ones: 8 bits each in table B, 10 in table A.
  {
    Channel ch = channel_from(bands, {{0, 2}});
    for (int i = 8; i < 200; ++i) ch.q[i] = 1;
    // The fill above bypassed channel_from(), so its band maxima no longer match `q`.
    compute_band_max(ch, bands);
    HuffmanState state;
    choose_huffman(state, bands, ch.band_max, ch.q, ch.nsfb, 0);
    EXPECT_EQ(state.choice[0].count1_table, 1);
  }
}

// When the last magnitude above 1 is the last line of band 1, the big
// values end one pair into band 2 and region 2 holds just that pair; its
// magnitudes (here 1s) must still be coded.
TEST(HuffmanRoundTrip, PairBeyondTheLastBigBandIsCoded) {
  REQUIRE_REFERENCE();
  for (int row = 0; row < 6; ++row) {
    const BandTables bands = bands_of_row(row);
    const int last = bands.band_start[2] - 1;
    for (int big_band : {2, 5, 20}) {
      const int end_line = bands.band_start[big_band] - 1;
      // end_line is odd, so the big values end at end_line + 3. The 1s at + 1 and + 2 form the
      // extra pair, and the one at + 5 lands in the first count1 quadruple.
      const Channel ch = channel_from(bands, {{0, 3},
                                              {last, 2},
                                              {end_line, 4},
                                              {end_line + 1, 1},
                                              {end_line + 2, 1},
                                              {end_line + 5, 1}});
      const Coded c = code_channel(ch, bands);
      EXPECT_EQ(2 * c.gi.big_values, end_line + 3) << "row " << row << " band " << big_band;
      expect_round_trip(*ref, ch, bands, c);
    }
  }
}

// Escapes: a magnitude of exactly 15 sends linbits 0; the largest value of
// every escape table fills its linbits field.
TEST(HuffmanRoundTrip, EscapeLimitsOfEveryTable) {
  REQUIRE_REFERENCE();
  const BandTables bands = bands_of_row(3);
  for (int t = 16; t < 32; ++t) {
    const int top = HUFFMAN_MAX_VALUE[t];
    Channel ch;
    // As pairs: an escape beside a zero, two escapes with linbits 0, two full linbits fields, and
    // a full field in the second position alone.
    const std::array<int32_t, 8> v = {15, 0, 15, 15, top, top, 0, top};
    for (int i = 0; i < 8; ++i) ch.q[i] = v[i];
    ch.sign = {};
    ch.sign[2] = ch.sign[4] = 1;
    GranuleInfo gi;
    gi.table_select = {t, 0, 0};
    gi.big_values = 4;
    gi.region_pairs = {4, 0, 0};
    // Filled by hand to force table `t`, which choose_huffman() might not pick. Region 0 spans 16
    // bands and so holds all 8 lines; the sum 15 + 7 + 2 = 24 is cut to 22 in decode_granule().
    gi.region0_count = 15;
    gi.region1_count = 7;
    std::vector<uint8_t> bytes(64, 0);
    Layer3BitWriter w;
    writer_reset(w, bytes.data());
    w.part2_start = 0;
    // With part2_start at 0 and no part 2 bits, the returned length is that of the Huffman data
    // alone.
    gi.part2_3_length = write_huffman(w, gi, ch.q, ch.sign);
    writer_flush(w);
    int expected_bits = 0;
    for (int i = 0; i < 8; i += 2) expected_bits += reference_pair_bits(*ref, t, v[i], v[i + 1]);
    EXPECT_EQ(gi.part2_3_length, expected_bits) << "table " << t;
    // The first pair is the escape code of (15, 0) followed by linbits 0.
    BitReader r(bytes);
    const Code esc = ref->pairs.at(ref->code_table[t]).at({15, 0});
    EXPECT_EQ(r.get(esc.length), esc.code);
    EXPECT_EQ(r.get(ref->linbits[t]), 0u) << "table " << t;
    EXPECT_EQ(r.get(1), 0u);  // sign
    const auto decoded = decode_granule(*ref, bytes, 0, 0, gi, bands);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(decoded[i], ch.sign[i] ? -v[i] : v[i]) << "table " << t;
  }
}

// A magnitude a table cannot code never spills into a neighbouring field:
// debug builds stop, release builds write the table's largest value.
TEST(HuffmanRoundTrip, MagnitudeAboveTheLimitIsNeverMiscoded) {
  REQUIRE_REFERENCE();
  const BandTables bands = bands_of_row(3);
  Channel ch;
  ch.q[0] = MAX_CODABLE_MAGNITUDE + 1;
  ch.q[1] = 40000;
  // Small values right after the oversized pair act as markers: excess bits from the first pair
  // would shift or change them.
  ch.q[2] = 3;
  ch.q[3] = 1;
  ch.sign[1] = 1;
  compute_band_max(ch, bands);
#ifndef NDEBUG
  // The call runs in a child process, so its abort does not end the test program.
  EXPECT_DEATH(code_channel(ch, bands), "");
#else
  const Coded c = code_channel(ch, bands);
  EXPECT_EQ(HUFFMAN_MAX_VALUE[c.gi.table_select[0]], MAX_CODABLE_MAGNITUDE);
  // 13 is the default part 2 length of code_channel() and has to follow it if that changes.
  const auto decoded = decode_granule(*ref, c.bytes, c.part2_start, 13, c.gi, bands);
  EXPECT_EQ(decoded[0], MAX_CODABLE_MAGNITUDE);
  // Limiting the magnitude leaves the sign in place.
  EXPECT_EQ(decoded[1], -MAX_CODABLE_MAGNITUDE);
  EXPECT_EQ(decoded[2], 3);
  EXPECT_EQ(decoded[3], 1);
  for (int i = 4; i < 576; ++i) ASSERT_EQ(decoded[i], 0) << i;
#endif
}

}  // namespace
}  // namespace velqa::layer3
