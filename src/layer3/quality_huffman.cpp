// Quality coder: Huffman layout over all 22 long bands (band 21 included)
// and the side-information fields of a channel.
#include <algorithm>
#include <span>

#include "layer3/huffman.h"
#include "layer3/quality_coder.h"
#include "layer3/switched_granule.h"

namespace velqa::layer3 {
namespace {

int32_t region_max(const int32_t* ix, int32_t begin, int32_t end) {
  int32_t m = 0;
  for (int32_t i = begin; i < end; ++i) m = std::max(m, ix[i]);
  return m;
}

// Cheapest candidate table of lines [begin, end); its bits.
int32_t price(std::span<const int32_t, GRANULE_LINES> ix, int32_t begin, int32_t end,
              int32_t& table) {
  return cheapest_table_bits(ix, begin, end, region_max(ix.data(), begin, end), table);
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

}  // namespace

int32_t quality_huffman(const QualityState& q, QualityChannel& ch) {
  GranuleInfo& gi = ch.info;
  const std::span<const int32_t, GRANULE_LINES> ix(ch.ix);
  int32_t nz = q.band_start[static_cast<size_t>(ch.bands)];
  while (nz > 0 && ix[static_cast<size_t>(nz - 1)] == 0) --nz;
  gi.table_select = {0, 0, 0};
  gi.region0_count = gi.region1_count = 0;
  gi.region_pairs = {0, 0, 0};
  gi.big_values = gi.count1 = 0;
  gi.count1table_select = 0;
  if (nz == 0) return 0;
  if (ch.block_type != 0) {
    // Start and stop blocks: two regions split at band 8.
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
    for (const float f0 : {0.25f, 0.4f}) {
      const int32_t r0 =
          std::clamp(static_cast<int32_t>(f0 * static_cast<float>(bb) + 0.5f), 1, 16);
      const int32_t r1 = std::clamp(static_cast<int32_t>(0.75f * static_cast<float>(bb) + 0.5f),
                                    r0 + 1, std::min(r0 + 8, QUALITY_BANDS));
      const int32_t b = price_split(q, ix, big, r0, r1, trial);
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
  gi.big_values = big / 2;
  gi.count1 = quads;
  if (quads > 0) {
    const std::span<const int32_t> values = ix.subspan(static_cast<size_t>(big));
    const int32_t a = count1_bits(0, values, quads);
    const int32_t b = count1_bits(1, values, quads);
    gi.count1table_select = b <= a ? 1 : 0;
    bits += std::min(a, b);
  }
  return bits;
}

void quality_side_info(const QualityState& q, QualityChannel& ch) {
  (void)q;
  GranuleInfo& gi = ch.info;
  gi.global_gain = ch.global_gain;
  gi.scalefac_scale = ch.scalefac_scale;
  gi.preflag = ch.preflag;
  gi.window_switching_flag = ch.block_type != 0 ? 1 : 0;
  gi.block_type = ch.block_type;
  gi.mixed_block_flag = 0;
  gi.subblock_gain = {0, 0, 0};
  gi.data_bits = ch.huffman_bits;
  // An intensity channel is always sent: its positions are its scalefactors.
  gi.write_flag = ch.part2_bits + ch.huffman_bits > 0 || ch.is_band < ch.bands ? 1 : 0;
}

}  // namespace velqa::layer3
