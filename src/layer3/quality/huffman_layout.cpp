// Quality coder: Huffman layout over all 22 long bands (band 21 included)
// and the side-information fields of a channel.
#include <algorithm>
#include <cassert>
#include <limits>
#include <span>

#include "layer3/huffman.h"
#include "layer3/quality/long_granule.h"
#include "layer3/quality/tuning.h"

namespace velqa::layer3 {
namespace {

// Start and stop blocks: the side information implies region 1 from long
// band 8 on (region0_count 7).
constexpr int32_t SWITCHED_LONG_REGION1_BAND = 8;
// Long blocks: region 0 holds 1 .. 16 bands (region0_count, 4 bits), region
// 1 the next 1 .. 8 (region1_count, 3 bits).
constexpr int32_t MAX_REGION0_BANDS = 16;
constexpr int32_t MAX_REGION1_BANDS = 8;

// Four running maxima side by side (independent chains; the compiler may
// vectorise them), then the lines past the last four.
int32_t region_max(const int32_t* ix, int32_t begin, int32_t end) {
  int32_t m0 = 0, m1 = 0, m2 = 0, m3 = 0;
  int32_t i = begin;
  for (; i + 4 <= end; i += 4) {
    m0 = std::max(m0, ix[i]);
    m1 = std::max(m1, ix[i + 1]);
    m2 = std::max(m2, ix[i + 2]);
    m3 = std::max(m3, ix[i + 3]);
  }
  int32_t m = std::max(std::max(m0, m1), std::max(m2, m3));
  for (; i < end; ++i) m = std::max(m, ix[i]);
  return m;
}

// Cheapest candidate table of lines [begin, end); its bits.
int32_t price(std::span<const int32_t, GRANULE_LINES> ix, int32_t begin, int32_t end,
              int32_t& table) {
  return cheapest_table_bits_held(ix, begin, end, region_max(ix.data(), begin, end), table);
}

// Largest magnitude of each band's lines below `big` (bands past it: 0).
std::array<int32_t, QUALITY_BANDS> band_maxima(const QualityState& q, const int32_t* ix,
                                               int32_t big) {
  std::array<int32_t, QUALITY_BANDS> m{};
  for (int32_t b = 0; b < QUALITY_BANDS && q.band_start[static_cast<size_t>(b)] < big; ++b)
    m[static_cast<size_t>(b)] = region_max(ix, q.band_start[static_cast<size_t>(b)],
                                           std::min(q.band_start[static_cast<size_t>(b + 1)], big));
  return m;
}

// price_split with the region maxima read from band maxima (band_maxima):
// the same maxima, tables and bits without scanning the lines for them.
int32_t price_split_by_bands(const QualityState& q, std::span<const int32_t, GRANULE_LINES> ix,
                             int32_t big, const std::array<int32_t, QUALITY_BANDS>& band_max,
                             int32_t r0, int32_t r1, GranuleInfo& gi) {
  const auto max_of = [&](int32_t first, int32_t end) {
    int32_t m = 0;
    for (int32_t b = first; b < end; ++b) m = std::max(m, band_max[static_cast<size_t>(b)]);
    return m;
  };
  const int32_t a = std::min(q.band_start[static_cast<size_t>(r0)], big);
  const int32_t b = std::min(q.band_start[static_cast<size_t>(r1)], big);
  int32_t bits = cheapest_table_bits_held(ix, 0, a, max_of(0, r0), gi.table_select[0]);
  bits += cheapest_table_bits_held(ix, a, b, max_of(r0, r1), gi.table_select[1]);
  bits += cheapest_table_bits_held(ix, b, big, max_of(r1, QUALITY_BANDS), gi.table_select[2]);
  gi.region0_count = r0 - 1;
  gi.region1_count = r1 - r0 - 1;
  gi.region_pairs = {a / 2, (b - a) / 2, (big - b) / 2};
  return bits;
}

// Bits of the big-value region split at bands r0 and r1 (fields into gi).
int32_t price_split(const QualityState& q, std::span<const int32_t, GRANULE_LINES> ix, int32_t big,
                    int32_t r0, int32_t r1, GranuleInfo& gi) {
  const int32_t a = std::min(q.band_start[static_cast<size_t>(r0)], big);
  const int32_t b = std::min(q.band_start[static_cast<size_t>(r1)], big);
  int32_t bits = price(ix, 0, a, gi.table_select[0]);
  bits += price(ix, a, b, gi.table_select[1]);
  bits += price(ix, b, big, gi.table_select[2]);
  gi.region0_count = r0 - 1;
  gi.region1_count = r1 - r0 - 1;
  gi.region_pairs = {a / 2, (b - a) / 2, (big - b) / 2};
  return bits;
}

// The big-value region's split (r0, r1) over every pair the side
// information can express (region0_count 0..15, region1_count 0..7): the
// cheapest, ties to the earliest. A range of bands takes the candidate row
// of its largest magnitude (the row grows with the magnitude, so it is the
// largest of its bands' rows), and its bits come from per-band prefix sums
// of that row's packed costs, built for the rows some range selects.
struct SplitSearch {
  std::span<const int32_t, GRANULE_LINES> ix;
  int32_t bands = 0;                              // bands holding the big values
  std::array<int32_t, QUALITY_BANDS + 1> edge{};  // band starts, capped at the region end
  std::array<int32_t, QUALITY_BANDS> band_row{};
  std::array<std::array<uint64_t, QUALITY_BANDS + 1>, TABLE_CANDIDATES.size()> prefix{};
  std::array<bool, TABLE_CANDIDATES.size()> built{};

  SplitSearch(const QualityState& q, std::span<const int32_t, GRANULE_LINES> v, int32_t big)
      : ix(v) {
    while (bands < QUALITY_BANDS && q.band_start[static_cast<size_t>(bands)] < big) ++bands;
    for (int32_t b = 0; b <= QUALITY_BANDS; ++b)
      edge[static_cast<size_t>(b)] = std::min(q.band_start[static_cast<size_t>(b)], big);
    for (int32_t b = 0; b < bands; ++b)
      band_row[static_cast<size_t>(b)] = huffman_candidate_row(
          region_max(ix.data(), edge[static_cast<size_t>(b)], edge[static_cast<size_t>(b + 1)]));
  }
  // Bits of bands [a, b) (b within the region) under candidate row `row`.
  int32_t bits(int32_t a, int32_t b, int32_t row) {
    if (a >= b) return 0;
    auto& p = prefix[static_cast<size_t>(row)];
    if (!built[static_cast<size_t>(row)]) {
      built[static_cast<size_t>(row)] = true;
      // Bands of a higher row never lie in a range priced with this one:
      // they add nothing, and the differences of the other ranges stay exact.
      for (int32_t k = 0; k < bands; ++k) {
        const size_t i = static_cast<size_t>(k);
        p[i + 1] =
            p[i] +
            (band_row[i] <= row ? packed_candidate_bits_held(ix, edge[i], edge[i + 1], row) : 0);
      }
    }
    int32_t table = 0;
    return cheapest_packed(p[static_cast<size_t>(b)] - p[static_cast<size_t>(a)], row, table);
  }
  // Largest candidate row of bands [a, b).
  int32_t row_of(int32_t a, int32_t b) const {
    int32_t row = 0;
    for (int32_t k = a; k < b; ++k) row = std::max(row, band_row[static_cast<size_t>(k)]);
    return row;
  }
  // price_split of the split (r0, r1) from the prefix sums: the same
  // tables, fields and bits (a region's row is the largest of its bands').
  int32_t layout(int32_t r0, int32_t r1, int32_t big, GranuleInfo& gi) {
    const std::array<int32_t, 4> band = {0, std::min(r0, bands), std::min(r1, bands), bands};
    int32_t total = 0;
    for (size_t r = 0; r < 3; ++r) {
      const int32_t row = row_of(band[r], band[r + 1]);
      int32_t table = TABLE_CANDIDATES[static_cast<size_t>(row)].tables[0];
      if (band[r] < band[r + 1]) {
        bits(band[r], band[r + 1], row);  // builds the row's sums
        const auto& p = prefix[static_cast<size_t>(row)];
        total += cheapest_packed(
            p[static_cast<size_t>(band[r + 1])] - p[static_cast<size_t>(band[r])], row, table);
      }
      gi.table_select[r] = table;
    }
    const int32_t a = edge[static_cast<size_t>(band[1])];
    const int32_t b = edge[static_cast<size_t>(band[2])];
    gi.region0_count = r0 - 1;
    gi.region1_count = r1 - r0 - 1;
    gi.region_pairs = {a / 2, (b - a) / 2, (big - b) / 2};
    return total;
  }
};

// The cheapest split (r0, r1), its layout into `gi` (as price_split gives it).
int32_t search_split(const QualityState& q, std::span<const int32_t, GRANULE_LINES> ix, int32_t big,
                     int32_t& best_r0, int32_t& best_r1, GranuleInfo& gi) {
  SplitSearch s(q, ix, big);
  const int32_t n = s.bands;
  // Region 2 from each band on.
  std::array<int32_t, QUALITY_BANDS + 1> tail{};
  int32_t row = 0;
  for (int32_t b = n - 1; b >= 0; --b) {
    row = std::max(row, s.band_row[static_cast<size_t>(b)]);
    tail[static_cast<size_t>(b)] = s.bits(b, n, row);
  }
  // Splits past the region's bands price as the first of them: r0 and r1
  // stop there (ties keep the earliest split anyway).
  // The cheapest without a branch (which split wins is unpredictable); ties
  // keep the earliest.
  int32_t best = std::numeric_limits<int32_t>::max();
  int32_t head_row = 0;
  for (int32_t r0 = 1; r0 <= std::min(MAX_REGION0_BANDS, std::max(n, 1)); ++r0) {
    if (r0 <= n) head_row = std::max(head_row, s.band_row[static_cast<size_t>(r0 - 1)]);
    const int32_t head = s.bits(0, std::min(r0, n), head_row);
    int32_t mid_row = 0;
    for (int32_t r1 = r0 + 1;
         r1 <= std::min({r0 + MAX_REGION1_BANDS, QUALITY_BANDS, std::max(n, r0 + 1)}); ++r1) {
      if (r1 <= n) mid_row = std::max(mid_row, s.band_row[static_cast<size_t>(r1 - 1)]);
      const int32_t total = head + s.bits(std::min(r0, n), std::min(r1, n), mid_row) +
                            (r1 < n ? tail[static_cast<size_t>(r1)] : 0);
      const bool cheaper = total < best;
      best = cheaper ? total : best;
      best_r0 = cheaper ? r0 : best_r0;
      best_r1 = cheaper ? r1 : best_r1;
    }
  }
  s.layout(best_r0, best_r1, big, gi);
  return best;
}

// The same search by pricing every split from the lines (the twin of
// search_split, for tests).
int32_t search_split_plain(const QualityState& q, std::span<const int32_t, GRANULE_LINES> ix,
                           int32_t big, int32_t& best_r0, int32_t& best_r1) {
  int32_t best = -1;
  GranuleInfo trial;
  for (int32_t r0 = 1; r0 <= MAX_REGION0_BANDS; ++r0) {
    for (int32_t r1 = r0 + 1; r1 <= std::min(r0 + MAX_REGION1_BANDS, QUALITY_BANDS); ++r1) {
      const int32_t bits = price_split(q, ix, big, r0, r1, trial);
      if (best < 0 || bits < best) {
        best = bits;
        best_r0 = r0;
        best_r1 = r1;
      }
    }
  }
  return best;
}

}  // namespace

int32_t quality_huffman_best_split(const QualityState& q, QualityChannel& ch, bool plain) {
  GranuleInfo& gi = ch.result.info;
  if (ch.block_type != 0 || gi.big_values == 0) return ch.result.huffman_bits;
  const std::span<const int32_t, GRANULE_LINES> ix(ch.result.ix);
  const int32_t big = 2 * gi.big_values;
  GranuleInfo trial = gi;
  const int32_t now = ch.result.big_value_bits;
  int32_t r0 = 0, r1 = 0;
  const int32_t found =
      plain ? search_split_plain(q, ix, big, r0, r1) : search_split(q, ix, big, r0, r1, trial);
  if (found >= now) return ch.result.huffman_bits;
  // The search left its layout in `trial`; the plain twin prices the lines.
  const int32_t bits = plain ? price_split(q, ix, big, r0, r1, trial) : found;
#ifndef NDEBUG
  GranuleInfo priced = gi;
  assert(price_split(q, ix, big, r0, r1, priced) == found);
  assert(priced.table_select == trial.table_select && priced.region_pairs == trial.region_pairs &&
         priced.region0_count == trial.region0_count &&
         priced.region1_count == trial.region1_count);
#endif
  gi.table_select = trial.table_select;
  gi.region0_count = trial.region0_count;
  gi.region1_count = trial.region1_count;
  gi.region_pairs = trial.region_pairs;
  ch.result.huffman_bits -= now - bits;
  ch.result.big_value_bits = bits;
  return ch.result.huffman_bits;
}

int32_t quality_huffman(const QualityState& q, QualityChannel& ch) {
  GranuleInfo& gi = ch.result.info;
  const std::span<const int32_t, GRANULE_LINES> ix(ch.result.ix);
  int32_t nz = q.band_start[static_cast<size_t>(ch.bands)];
  // Four zeros a step (magnitudes are never negative), then line by line.
  while (nz >= 4 && (ix[static_cast<size_t>(nz - 1)] | ix[static_cast<size_t>(nz - 2)] |
                     ix[static_cast<size_t>(nz - 3)] | ix[static_cast<size_t>(nz - 4)]) == 0)
    nz -= 4;
  while (nz > 0 && ix[static_cast<size_t>(nz - 1)] == 0) --nz;
  gi.table_select = {0, 0, 0};
  gi.region0_count = gi.region1_count = 0;
  gi.region_pairs = {0, 0, 0};
  gi.big_values = gi.count1 = 0;
  ch.result.big_value_bits = 0;
  gi.count1table_select = 0;
  if (nz == 0) return 0;
  if (ch.block_type != 0) {
    // Start and stop blocks: two regions split at band 8 (implied).
    HuffmanState h;
    const int32_t bits =
        choose_huffman_switched(h, ix, q.band_start[SWITCHED_LONG_REGION1_BAND], 0);
    gi.block_type = ch.block_type;
    apply_huffman_switched(gi, h, 0);
    return bits;
  }
  const auto [big, quads] = huffman_extent(ix, nz);
  int32_t bits = 0;
  if (big > 0) {
    int32_t bb = 0;  // bands holding the big values
    while (bb < QUALITY_BANDS && q.band_start[static_cast<size_t>(bb)] < big) ++bb;
    // A few splits around a third and three quarters of the bands.
    int32_t best = -1;
    GranuleInfo trial = gi;
    const std::array<int32_t, QUALITY_BANDS> band_max = band_maxima(q, ix.data(), big);
    for (const float f0 : QUALITY_TUNING.region0_shares) {
      const int32_t r0 = std::clamp(static_cast<int32_t>(f0 * static_cast<float>(bb) + 0.5f), 1,
                                    MAX_REGION0_BANDS);
      const int32_t r1 = std::clamp(
          static_cast<int32_t>(QUALITY_TUNING.region1_share * static_cast<float>(bb) + 0.5f),
          r0 + 1, std::min(r0 + MAX_REGION1_BANDS, QUALITY_BANDS));
      const int32_t b = price_split_by_bands(q, ix, big, band_max, r0, r1, trial);
      if (best < 0 || b < best) {
        best = b;
        gi.table_select = trial.table_select;
        gi.region0_count = trial.region0_count;
        gi.region1_count = trial.region1_count;
        gi.region_pairs = trial.region_pairs;
      }
    }
    bits = best;
  }
  ch.result.big_value_bits = bits;
  gi.big_values = big / 2;
  gi.count1 = quads;
  if (quads > 0) {
    const std::span<const int32_t> values = ix.subspan(static_cast<size_t>(big));
    const auto [a, b] = count1_bits_both(values, quads);
    gi.count1table_select = b <= a ? 1 : 0;
    bits += std::min(a, b);
  }
  return bits;
}

void quality_side_info(const QualityState& q, QualityChannel& ch) {
  (void)q;
  GranuleInfo& gi = ch.result.info;
  gi.global_gain = ch.result.global_gain;
  gi.scalefac_scale = ch.result.scalefac_scale;
  gi.preflag = ch.result.preflag;
  gi.window_switching_flag = ch.block_type != 0 ? 1 : 0;
  gi.block_type = ch.block_type;
  gi.mixed_block_flag = 0;
  gi.subblock_gain = {0, 0, 0};
  gi.data_bits = ch.result.huffman_bits;
  // An intensity channel is always sent: its positions are its scalefactors.
  gi.write_flag =
      ch.result.part2_bits + ch.result.huffman_bits > 0 || ch.is_band < ch.bands ? 1 : 0;
}

}  // namespace velqa::layer3
