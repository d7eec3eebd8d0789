#include "layer3/huffman.h"

#include <algorithm>
#include <cassert>

#include "layer3/huffman_tables.h"
#include "layer3/hybrid_filterbank.h"

namespace velqa::layer3 {

namespace {

// Costs of a candidate row's (up to) three tables packed in 16-bit lanes of
// one word, so that one pass over a region prices every candidate. A region
// holds at most 276 pairs of at most HUFFMAN_INVALID_BITS bits: no lane
// overflows.
using PackedCosts = std::array<uint64_t, 256>;
static_assert(276 * HUFFMAN_INVALID_BITS < 65536);

constexpr std::array<PackedCosts, TABLE_CANDIDATES.size()> make_packed_costs() {
  std::array<PackedCosts, TABLE_CANDIDATES.size()> packed{};
  for (size_t row = 0; row < TABLE_CANDIDATES.size(); ++row) {
    const TableCandidates& c = TABLE_CANDIDATES[row];
    for (int32_t i = 0; i < 256; ++i) {
      uint64_t word = 0;
      for (int32_t k = 0; k < c.count; ++k) {
        word |= uint64_t{HUFFMAN_BITS[c.tables[k]][i]} << (16 * k);
      }
      packed[row][i] = word;
    }
  }
  return packed;
}
constexpr auto PACKED_COSTS = make_packed_costs();

// Table A cost in the low lane, table B cost in the high lane.
constexpr std::array<uint32_t, 16> make_count1_packed() {
  std::array<uint32_t, 16> packed{};
  for (int32_t i = 0; i < 16; ++i)
    packed[i] = COUNT1_A_BITS[i] | (uint32_t{COUNT1_B_BITS[i]} << 16);
  return packed;
}
constexpr auto COUNT1_PACKED = make_count1_packed();

inline uint32_t clip15(int32_t v) { return static_cast<uint32_t>(std::min(v, 15)); }
inline uint32_t pair_index(int32_t x, int32_t y) { return clip15(x) * HUFFMAN_STRIDE + clip15(y); }
// Count1 index with any stray magnitude above 1 read as 1.
inline uint32_t quad_index(const int32_t* q) {
  return (uint32_t{q[0] != 0} << 3) | (uint32_t{q[1] != 0} << 2) | (uint32_t{q[2] != 0} << 1) |
         uint32_t{q[3] != 0};
}

int32_t max_over(std::span<const int32_t, 21> band_max, int32_t first, int32_t end) {
  int32_t m = 0;
  for (int32_t sfb = first; sfb < end; ++sfb) m = std::max(m, band_max[sfb]);
  return m;
}

// Moves `e` down while the line before it is at most `limit`, staying inside
// the band that ends at `e`.
int32_t scan_down(std::span<const int32_t, 576> q, int32_t e, int32_t lower, int32_t limit) {
  while (e > lower && q[e - 1] <= limit) --e;
  return e;
}

inline int32_t floor_div4(int32_t n) { return n >= 0 ? n / 4 : -((-n + 3) / 4); }

// Appends `bits` of `field` to (value, count) when `on` is 1, nothing when it
// is 0, without a branch (whether a magnitude is 0 or escaped is unpredictable).
inline void append_if(uint64_t& value, int32_t& count, uint32_t on, uint32_t field, int32_t bits) {
  const int32_t n = bits & -static_cast<int32_t>(on);
  value = (value << n) | (field & (0u - on));
  count += n;
}

// The Huffman writer's own bit writer: the main-data writer's pending bits
// taken over into a 64-bit accumulator that stores four whole bytes at a
// time (the same bytes in the same places), and handed back at the end.
struct WideWriter {
  uint64_t accumulator;  // pending bits in the low end, older above newer
  int32_t pending;       // below 32 between calls
  uint8_t* out;

  explicit WideWriter(const Layer3BitWriter& w)
      : accumulator(w.accumulator), pending(32 - w.free_bits), out(w.write_pointer) {
    store_word_if_full();
  }
  void store_word_if_full() {
    if (pending < 32) return;
    pending -= 32;
    const auto word = static_cast<uint32_t>(accumulator >> pending);
    out[0] = static_cast<uint8_t>(word >> 24);
    out[1] = static_cast<uint8_t>(word >> 16);
    out[2] = static_cast<uint8_t>(word >> 8);
    out[3] = static_cast<uint8_t>(word);
    out += 4;
  }
  // The low `count` bits of value, 0 <= count <= 32.
  void put(uint64_t value, int32_t count) {
    accumulator = (accumulator << count) | (value & ((uint64_t{1} << count) - 1));
    pending += count;
    store_word_if_full();
  }
  void hand_back(Layer3BitWriter& w) const {
    w.accumulator = static_cast<uint32_t>(accumulator);
    w.free_bits = 32 - pending;
    w.write_pointer = out;
  }
};

// Writes a field of up to 48 bits in at most two calls, most significant first.
inline void put_long(WideWriter& w, uint64_t value, int32_t count) {
  if (count > 24) {
    w.put(value >> 24, count - 24);
    count = 24;
  }
  w.put(value, count);
}

// One pair of an escape table: code, then per value linbits (saturated to the
// field) and sign, assembled into one field (at most 19 + 2 x (13 + 1) bits).
void put_escape_pair(WideWriter& w, int32_t t, int32_t x, int32_t y, uint8_t sx, uint8_t sy) {
  const int32_t linbits = HUFFMAN_LINBITS[t];
  const uint32_t e = HUFFMAN_CODES[t][pair_index(x, y)];
  uint64_t value = e >> HUFFMAN_LENGTH_BITS;
  int32_t count = static_cast<int32_t>(e & HUFFMAN_LENGTH_MASK);
  const uint32_t top = (uint32_t{1} << linbits) - 1;
  const uint32_t escape_x = x >= 15 ? 1u : 0u;
  const uint32_t escape_y = y >= 15 ? 1u : 0u;
  append_if(value, count, escape_x, std::min(static_cast<uint32_t>(x - 15), top), linbits);
  append_if(value, count, x != 0 ? 1u : 0u, sx & 1u, 1);
  append_if(value, count, escape_y, std::min(static_cast<uint32_t>(y - 15), top), linbits);
  append_if(value, count, y != 0 ? 1u : 0u, sy & 1u, 1);
  put_long(w, value, count);
}

// One pair of a plain table: code and signs in one call (at most 19 + 2 bits).
void put_plain_pair(WideWriter& w, int32_t t, int32_t x, int32_t y, uint8_t sx, uint8_t sy) {
  const uint32_t e = HUFFMAN_CODES[t][pair_index(x, y)];
  uint64_t value = e >> HUFFMAN_LENGTH_BITS;
  int32_t count = static_cast<int32_t>(e & HUFFMAN_LENGTH_MASK);
  append_if(value, count, x != 0 ? 1u : 0u, sx & 1u, 1);
  append_if(value, count, y != 0 ? 1u : 0u, sy & 1u, 1);
  w.put(value, count);
}

// The pairs [p, end) of one region coded with table t.
template <bool Escape>
int32_t put_region(WideWriter& w, int32_t t, int32_t p, int32_t end,
                   std::span<const int32_t, 576> q, std::span<const uint8_t, 576> s) {
  const int32_t top = HUFFMAN_MAX_VALUE[t];
  for (; p < end; p += 2) {
    assert(q[p] >= 0 && q[p] <= top && q[p + 1] >= 0 && q[p + 1] <= top);
    // Out-of-range magnitudes are coded saturated rather than as a code or
    // linbits field the table does not have.
    const int32_t x = std::clamp(q[p], 0, top);
    const int32_t y = std::clamp(q[p + 1], 0, top);
    if constexpr (Escape) {
      put_escape_pair(w, t, x, y, s[p], s[p + 1]);
    } else {
      put_plain_pair(w, t, x, y, s[p], s[p + 1]);
    }
  }
  return p;
}

}  // namespace

namespace {

// Rows of the magnitudes up to SMALL_ROW_MAX by look-up; above it the walk
// goes on from the row that holds SMALL_ROW_MAX.
constexpr int32_t SMALL_ROW_MAX = 46;
constexpr std::array<uint8_t, SMALL_ROW_MAX + 1> SMALL_ROWS = [] {
  std::array<uint8_t, SMALL_ROW_MAX + 1> rows{};
  uint8_t row = 0;
  for (int32_t m = 0; m <= SMALL_ROW_MAX; ++m) {
    while (m > TABLE_CANDIDATES[row].max_magnitude) ++row;
    rows[static_cast<size_t>(m)] = row;
  }
  return rows;
}();

}  // namespace

int32_t huffman_candidate_row(int32_t m) {
  if (m <= SMALL_ROW_MAX) return SMALL_ROWS[static_cast<size_t>(std::max(m, 0))];
  int32_t row = SMALL_ROWS[SMALL_ROW_MAX];
  while (m > TABLE_CANDIDATES[row].max_magnitude) ++row;
  return row;
}

namespace {

// The packed sum of pairs [begin, end); without Clip every magnitude must be
// below 16 (no escape to clip to).
template <bool Clip>
uint64_t packed_sum(std::span<const int32_t, 576> q, int32_t begin, int32_t end, int32_t row) {
  const PackedCosts& costs = PACKED_COSTS[row];
  uint64_t sum = 0;
  for (int32_t p = begin; p < end; p += 2) {
    const uint32_t index =
        Clip ? pair_index(q[p], q[p + 1]) : static_cast<uint32_t>(q[p] * HUFFMAN_STRIDE + q[p + 1]);
    sum += costs[index];
  }
  return sum;
}

}  // namespace

uint64_t packed_candidate_bits(std::span<const int32_t, 576> q, int32_t begin, int32_t end,
                               int32_t row) {
  return packed_sum<true>(q, begin, end, row);
}

uint64_t packed_candidate_bits_held(std::span<const int32_t, 576> q, int32_t begin, int32_t end,
                                    int32_t row) {
  return TABLE_CANDIDATES[static_cast<size_t>(row)].max_magnitude < HUFFMAN_STRIDE
             ? packed_sum<false>(q, begin, end, row)
             : packed_sum<true>(q, begin, end, row);
}

int32_t cheapest_table_bits_held(std::span<const int32_t, 576> q, int32_t begin, int32_t end,
                                 int32_t m, int32_t& table) {
  const int32_t row = huffman_candidate_row(m);
  table = TABLE_CANDIDATES[row].tables[0];
  if (end <= begin || HUFFMAN_KIND[table] == 0) return 0;
  return cheapest_packed(packed_candidate_bits_held(q, begin, end, row), row, table);
}

int32_t cheapest_table_bits(std::span<const int32_t, 576> q, int32_t begin, int32_t end, int32_t m,
                            int32_t& table) {
  const int32_t row = huffman_candidate_row(m);
  table = TABLE_CANDIDATES[row].tables[0];
  if (end <= begin || HUFFMAN_KIND[table] == 0) return 0;
  return cheapest_packed(packed_candidate_bits(q, begin, end, row), row, table);
}

int32_t choose_huffman(HuffmanState& state, const BandTables& bands,
                       std::span<const int32_t, 21> band_max, std::span<const int32_t, 576> q,
                       int32_t nsfb, int32_t channel) {
  HuffmanChoice& h = state.choice[channel];
  nsfb = std::clamp(nsfb, 0, LONG_BANDS);

  int32_t nz_sfb = 0;
  int32_t big_sfb = 0;
  for (int32_t sfb = 0; sfb < nsfb; ++sfb) {
    if (band_max[sfb] > 0) nz_sfb = sfb + 1;
    if (band_max[sfb] > 1) big_sfb = sfb + 1;
  }
  if (big_sfb < 2) {
    big_sfb = 2;
    nz_sfb = std::max(nz_sfb, 2);
  }

  // An even end gains one extra pair.
  const int32_t e = scan_down(q, bands.band_start[big_sfb], bands.band_start[big_sfb - 1], 1);
  const int32_t big_end = std::max(2 * (e / 2) + 2, bands.band_start[2]);
  const int32_t nz_end = scan_down(q, bands.band_start[nz_sfb], bands.band_start[nz_sfb - 1], 0);
  int32_t quads = floor_div4(nz_end - big_end + 4);
  quads = std::min(quads, (GRANULE_LINES - big_end) / 4);

  int32_t r0 = std::max(static_cast<int32_t>(0.33f * static_cast<float>(big_sfb)), 1);
  int32_t r1 = static_cast<int32_t>(0.75f * static_cast<float>(big_sfb));
  if (r1 <= r0) r1 = r0 + 1;
  if (r1 > r0 + 8) r1 = r0 + 8;

  // Band maxima beyond nsfb are not maintained; those lines are 0.
  const int32_t m0 = max_over(band_max, 0, std::min(r0, nsfb));
  const int32_t m1 = max_over(band_max, r0, std::min(r1, nsfb));
  int32_t m2 = max_over(band_max, r1, std::min(big_sfb, nsfb));
  // The pair beyond band big_sfb - 1 that an even end adds belongs to region
  // 2; when region 2 holds no whole band (big_sfb 2) its magnitudes (0 or 1)
  // would otherwise be coded with table 0 and lost.
  for (int32_t p = std::max(bands.band_start[big_sfb], bands.band_start[r1]); p < big_end; ++p) {
    m2 = std::max(m2, q[p]);
  }

  const int32_t a = bands.band_start[r0];
  const int32_t b = bands.band_start[r1];
  int32_t bits = cheapest_table_bits(q, 0, a, m0, h.table[0]);
  bits += cheapest_table_bits(q, a, b, m1, h.table[1]);
  bits += cheapest_table_bits(q, b, big_end, m2, h.table[2]);

  h.count1_table = 1;
  if (quads > 0) {
    uint32_t sum = 0;
    const int32_t* quad = q.data() + big_end;
    for (int32_t i = 0; i < quads; ++i, quad += 4) sum += COUNT1_PACKED[quad_index(quad)];
    const int32_t bits_a = static_cast<int32_t>(sum & 0xffff);
    const int32_t bits_b = static_cast<int32_t>(sum >> 16);
    if (bits_a < bits_b) {
      h.count1_table = 0;
      bits += bits_a;
    } else {
      bits += bits_b;
    }
  }

  h.r0 = r0;
  h.r1 = r1;
  h.big_sfb = big_sfb;
  h.big_end = big_end;
  h.count1_quads = quads;
  h.bits = bits;
  return bits;
}

HuffmanExtent huffman_extent(std::span<const int32_t, 576> q, int32_t nz_end) {
  int32_t big_end = nz_end;
  // Four lines a step while all are 0 or 1 (magnitudes are never negative),
  // then line by line.
  while (big_end >= 4 && (q[big_end - 1] | q[big_end - 2] | q[big_end - 3] | q[big_end - 4]) <= 1)
    big_end -= 4;
  while (big_end > 0 && q[big_end - 1] <= 1) --big_end;
  big_end = (big_end + 1) & ~1;
  // big_end <= nz_end + 3 throughout: no count goes below 0.
  int32_t quads = (nz_end - big_end + 3) / 4;
  if (big_end + 4 * quads > GRANULE_LINES) {
    // Quadruples must end at line 576: one more pair for the big values.
    big_end += 2;
    quads = (nz_end - big_end + 3) / 4;
  }
  return {big_end, quads};
}

int32_t choose_huffman_switched(HuffmanState& state, std::span<const int32_t, 576> q,
                                int32_t region1_start, int32_t channel) {
  HuffmanChoice& h = state.choice[channel];
  int32_t nz_end = GRANULE_LINES;
  while (nz_end > 0 && q[nz_end - 1] == 0) --nz_end;
  const auto [big_end, quads] = huffman_extent(q, nz_end);
  const int32_t a = std::min(region1_start, big_end);
  int32_t m0 = 0;
  int32_t m1 = 0;
  for (int32_t i = 0; i < a; ++i) m0 = std::max(m0, q[i]);
  for (int32_t i = a; i < big_end; ++i) m1 = std::max(m1, q[i]);
  int32_t bits = cheapest_table_bits(q, 0, a, m0, h.table[0]);
  bits += cheapest_table_bits(q, a, big_end, m1, h.table[1]);
  h.table[2] = 0;
  h.count1_table = 1;
  if (quads > 0) {
    const int32_t bits_a = count1_bits(0, q.subspan(static_cast<size_t>(big_end)), quads);
    const int32_t bits_b = count1_bits(1, q.subspan(static_cast<size_t>(big_end)), quads);
    if (bits_a < bits_b) h.count1_table = 0;
    bits += std::min(bits_a, bits_b);
  }
  h.r0 = a;  // line (not band) where region 1 begins
  h.r1 = big_end;
  h.big_sfb = 0;
  h.big_end = big_end;
  h.count1_quads = quads;
  h.bits = bits;
  return bits;
}

void apply_huffman_switched(GranuleInfo& gi, const HuffmanState& state, int32_t channel) {
  const HuffmanChoice& h = state.choice[channel];
  gi.region1_count = 0;
  gi.region0_count = gi.block_type == kShortBlock ? 8 : 7;  // implied, for the record
  if (h.bits > 0) {
    gi.table_select = h.table;
    gi.count1table_select = h.count1_table;
    gi.big_values = h.big_end / 2;
    gi.count1 = h.count1_quads;
    gi.region_pairs = {h.r0 / 2, (h.big_end - h.r0) / 2, 0};
  } else {
    gi.table_select = {0, 0, 0};
    gi.big_values = 0;
    gi.region_pairs = {0, 0, 0};
    gi.count1 = 0;
  }
}

int32_t region_bits(int32_t table, std::span<const int32_t> values, int32_t lines) {
  if (lines <= 0 || HUFFMAN_KIND[table] == 0) return 0;
  const int32_t pairs = (lines + 1) / 2;
  assert(values.size() >= static_cast<size_t>(2 * pairs));
  const auto& costs = HUFFMAN_BITS[table];
  int32_t bits = 0;
  for (int32_t i = 0; i < pairs; ++i) bits += costs[pair_index(values[2 * i], values[2 * i + 1])];
  return bits;
}

std::array<int32_t, 2> count1_bits_both(std::span<const int32_t> values, int32_t quads) {
  if (quads <= 0) return {0, 0};
  assert(values.size() >= static_cast<size_t>(4 * quads));
  uint32_t sum = 0;
  for (int32_t i = 0; i < quads; ++i) sum += COUNT1_PACKED[quad_index(values.data() + 4 * i)];
  return {static_cast<int32_t>(sum & 0xffff), static_cast<int32_t>(sum >> 16)};
}

int32_t count1_bits(int32_t table_b, std::span<const int32_t> values, int32_t quads) {
  if (quads <= 0) return 0;
  assert(values.size() >= static_cast<size_t>(4 * quads));
  const auto& costs = table_b ? COUNT1_B_BITS : COUNT1_A_BITS;
  int32_t bits = 0;
  for (int32_t i = 0; i < quads; ++i) bits += costs[quad_index(values.data() + 4 * i)];
  return bits;
}

void apply_huffman_choice(GranuleInfo& gi, const HuffmanState& state, const BandTables& bands,
                          int32_t channel) {
  const HuffmanChoice& h = state.choice[channel];
  if (h.bits > 0) {
    gi.table_select = h.table;
    gi.count1table_select = h.count1_table;
    gi.big_values = h.big_end / 2;
    gi.region0_count = h.r0 - 1;
    gi.region1_count = h.r1 - h.r0 - 1;
    gi.count1 = h.count1_quads;
    const int32_t e = h.big_end;
    const int32_t b = std::min(bands.band_start[h.r1], e);
    const int32_t a = std::min(bands.band_start[h.r0], b);
    gi.region_pairs = {a / 2, (b - a) / 2, (e - b) / 2};
  } else {
    gi.table_select = {0, 0, 0};
    gi.big_values = 0;
    gi.region0_count = 0;
    gi.region1_count = 0;
    gi.region_pairs = {0, 0, 0};
    gi.count1 = 0;
  }
}

int32_t write_huffman(Layer3BitWriter& writer, const GranuleInfo& gi,
                      std::span<const int32_t, 576> q, std::span<const uint8_t, 576> s) {
  // A local writer: the byte stores cannot alias it, so it stays in registers.
  WideWriter w(writer);
  int32_t p = 0;
  for (int32_t r = 0; r < 3; ++r) {
    const int32_t t = gi.table_select[r];
    const int32_t kind = HUFFMAN_KIND[t];
    const int32_t end = std::min(p + 2 * gi.region_pairs[r], GRANULE_LINES);
    if (kind == 0) {
      p = end;
      continue;
    }
    p = kind == 5 ? put_region<true>(w, t, p, end, q, s) : put_region<false>(w, t, p, end, q, s);
  }
  const auto& codes = COUNT1_CODES[gi.count1table_select ? 1 : 0];
  const int32_t quads = std::min(gi.count1, (GRANULE_LINES - p) / 4);
  for (int32_t i = 0; i < quads; ++i, p += 4) {
    assert(q[p] <= 1 && q[p + 1] <= 1 && q[p + 2] <= 1 && q[p + 3] <= 1);
    const uint32_t idx = quad_index(q.data() + p);
    const uint32_t e = codes[idx];
    uint64_t value = e >> HUFFMAN_LENGTH_BITS;
    int32_t count = static_cast<int32_t>(e & HUFFMAN_LENGTH_MASK);
    for (int32_t k = 0; k < 4; ++k)
      append_if(value, count, q[p + k] != 0 ? 1u : 0u, s[p + k] & 1u, 1);
    w.put(value, count);
  }
  w.hand_back(writer);
  return writer_position(writer) - writer.part2_start;
}

}  // namespace velqa::layer3
