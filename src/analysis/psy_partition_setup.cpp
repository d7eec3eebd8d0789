// Per-stream partition set-up: analysed line counts, the spreading matrix,
// the signal-to-noise parameters, the line partition list, the per-line
// threshold in quiet and the Layer III scalefactor-band map.
#include <cassert>
#include <cmath>

#include "analysis/psy_tables.h"
#include "common/stream_params.h"

namespace velqa::analysis {
namespace {

// Turns one partition table into the per-stream data that the analyses read. The line counts come
// first, because the spreading matrix stops at npart and the line list walks the first npart
// counts. Layer III adds a map from partitions to scalefactor bands. Line numbers in the table
// start at 1, so a partition that reaches past model_lines is cut there: 470..490 with 480 lines
// keeps 11. The first partition with no line left ends the count.
void count_lines(PsyPartitionData& d, const PsyPartitionTable& t, int32_t model_lines) {
  d.npart = 0;
  for (int32_t p = 0; p < t.count; ++p) {
    const int32_t hi = t.lo_hi[p][1] < model_lines ? t.lo_hi[p][1] : model_lines;
    const int32_t n = hi - t.lo_hi[p][0] + 1;
    if (n <= 0) break;
    d.partition_lines[p] = n;
    d.npart = p + 1;
  }
}

// Spreading function from partition k (masker) onto partition j, Bark distance
// dz = 1.05 (bval_j - bval_k).
float spreading(double bval_j, double bval_k) {
  // The curve is about 1 at dz = 0. Far out it falls by nearly 25 dB per unit towards lower
  // partitions and 10 dB towards higher ones, with an extra dip of 8 dB at dz = 1.5. Where y is
  // below -100 dB the result is an exact zero, which build_spread_rows needs to trim its rows.
  const double dz = 1.05 * (bval_j - bval_k);
  const double u = dz - 0.5;
  const double x = (u > 0.0 && u < 2.0) ? 8.0 * (u * u - 2.0 * u) : 0.0;
  const double w = dz + 0.474;
  const double y = 15.811389 + 7.5 * w - 17.5 * std::sqrt(1.0 + w * w);
  return y >= -100.0 ? static_cast<float>(std::pow(10.0, (x + y) / 10.0)) : 0.0f;
}

void normalise(std::array<float, PSY_MAX_PARTITIONS>& s, int32_t n) {
  double sum = 0.0;
  for (int32_t k = 0; k < n; ++k) sum += s[k];
  for (int32_t k = 0; k < n; ++k) s[k] = static_cast<float>(s[k] / sum);
}

void build_spread_rows(PsyPartitionData& d, const PsyPartitionTable& t) {
  SpreadRows& rows = d.spread_rows;
  rows.rows_built = 0;
  rows.stored = 0;
  const int32_t n = t.count;
  std::array<float, PSY_MAX_PARTITIONS> s{};
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t k = 0; k < n; ++k) s[k] = spreading(t.bval[j], t.bval[k]);
    normalise(s, n);
    // Keep only the first run of positive coefficients.
    int32_t k = 0;
    for (; k < n && !(s[k] > 0.0f); ++k) s[k] = 0.0f;
    while (k < n && s[k] > 0.0f) ++k;
    for (; k < n; ++k) s[k] = 0.0f;
    // Scales what was kept back to a sum of 1. Coefficients at or above npart are dropped after
    // this without another scaling, so a stored row may sum to less.
    normalise(s, n);
    int32_t first = 0;
    while (first < n && s[first] == 0.0f) ++first;
    // Rows past npart are still built while analysed partitions spread into them, so rows_built
    // can exceed npart.
    if (first >= d.npart) break;
    int32_t length = 0;
    for (k = first; k < d.npart && s[k] != 0.0f; ++k) {
      assert(rows.stored < PSY_SPREAD_STORE_SIZE);
      rows.store[rows.stored++] = s[k];
      ++length;
    }
    rows.first[j] = first;
    rows.length[j] = length;
    rows.rows_built = j + 1;
  }
  for (int32_t i = 0; i < rows.stored; ++i) {
    rows.store_pairs[2 * i] = rows.store[i];
    rows.store_pairs[2 * i + 1] = rows.store[i];
  }
}

void snr_parameters(PsyPartitionData& d, const PsyPartitionTable& t, int32_t layer3) {
  for (int32_t p = 0; p < PSY_MAX_PARTITIONS; ++p) {
    if (layer3) {
      // The 6 dB floor limits both values: at 6 dB the factor is 10^-0.6 = 0.251 and the knee is
      // exp(-0.695) = 0.499.
      const float floor_db = t.minval[p] > 6.0f ? t.minval[p] : 6.0f;
      d.snr_knee[p] = static_cast<float>(std::exp(-0.0801924619 * (floor_db + 2.671)));
      d.minval_factor[p] = static_cast<float>(std::pow(10.0, -floor_db / 10.0));
      d.qthr[p] = t.tmn_or_qthr[p];
    } else {
      // A table value of 24.5 gives 19 dB and the slope round(22.724) = 23; a minval of 0.5 dB
      // gives 256.
      const float tonal_db = static_cast<float>(t.tmn_or_qthr[p] - 5.5);
      d.tonal_slope[p] = static_cast<int32_t>(std::nearbyint(1.196f * tonal_db));
      d.minval_q[p] = static_cast<int32_t>(std::nearbyint(512.0 * t.minval[p]));
    }
  }
}

void line_partition_list(PsyPartitionData& d) {
  d.n_single = 0;
  d.n_multi = 0;
  for (int32_t p = 0; p < d.npart; ++p) {
    const int32_t n = d.partition_lines[p];
    if (d.n_multi == 0 && n == 1) {
      ++d.n_single;
    } else {
      ++d.n_multi;
    }
    d.line_partitions[p] = {static_cast<float>(1.0 / n), n};
  }
}

// 96 dB is the energy 2^30 of a full-scale sine.
void line_quiet_threshold(PsyPartitionData& d, int32_t sample_rate_index) {
  const QuietLevelTable& q = QUIET_LEVEL_TABLE[sample_rate_index];
  int32_t position = 0;
  for (int32_t i = 0; i < q.entries; ++i) {
    const int32_t end = q.entry[i].next - 1;
    // An entry that does not reach past `position` adds nothing, so the ranges never overlap.
    if (end > position) {
      const float v = static_cast<float>(
          std::pow(10.0, (static_cast<double>(q.entry[i].level) - 96.0) / 10.0) * 1073741824.0);
      for (int32_t l = position; l < end && l < 512; ++l) d.line_quiet_threshold[l] = v;
      position = end;
    }
    if (end > 500) break;
  }
}

// Partition p covers FFT lines [lo - 1.5, hi - 0.5); band s ends at
// b_(s+1) * 1024 / 1152 FFT lines. Weights are kept to three decimals.
void sfb_partition_map(PsyPartitionData& d, const PsyPartitionTable& t, int32_t mpeg_id,
                       int32_t sample_rate_index) {
  const auto& bounds = common::SFB_BOUNDARY_TABLE[3 * mpeg_id + sample_rate_index].long_bounds;
  int32_t first = 0;
  int32_t prev_last_milli = 0;  // w_last of the previous band, thousandths
  for (int32_t s = 0; s < PSY_SFB_COUNT; ++s) {
    const double u = bounds[s + 1] * 1024.0 / 1152.0;
    int32_t last = t.count - 1;
    for (int32_t p = 0; p < t.count; ++p) {
      if (u < t.lo_hi[p][1] - 0.5) {
        last = p;
        break;
      }
    }
    const double lo = t.lo_hi[last][0];
    const double width = t.lo_hi[last][1] - t.lo_hi[last][0] + 1;
    // Share of partition `last` below the band's end. A bound of 36 gives u = 32; partition 31..34
    // covers 29.5 to 33.5, so the share is 2.5 / 4 = 625 thousandths. The next band takes the
    // other 375 as w_first.
    const int32_t last_milli = static_cast<int32_t>(std::lround((u - (lo - 1.5)) / width * 1000.0));
    SfbPartitionRow& row = d.sfb_partition_map[s];
    // This is -1 when the band starts and ends in the same partition.
    row.mid_count = last - first - 1;
    row.w_first = s == 0 ? 1.0f : static_cast<float>((1000 - prev_last_milli) / 1000.0);
    row.w_last = static_cast<float>(last_milli / 1000.0);
    prev_last_milli = last_milli;
    first = last;
  }
}

}  // namespace

void psy_partition_setup(PsyPartitionData& data, int32_t sample_rate_index, int32_t nsb,
                         int32_t phase_lines, int32_t model_lines, int32_t layer3,
                         int32_t mpeg_id) {
  (void)nsb;          // the analysed range is model_lines
  (void)phase_lines;  // used per call, not by the set-up
  // The helpers write only the entries they need, so this reset is what makes the rest zero.
  data = PsyPartitionData{};
  const PsyPartitionTable& t =
      layer3 ? psy_layer3_table(mpeg_id, sample_rate_index) : psy_layer12_table(sample_rate_index);
  data.count = t.count;
  data.bval = t.bval;
  count_lines(data, t, model_lines);
  build_spread_rows(data, t);
  snr_parameters(data, t, layer3);
  line_partition_list(data);
  line_quiet_threshold(data, sample_rate_index);
  if (layer3) sfb_partition_map(data, t, mpeg_id, sample_rate_index);
}

}  // namespace velqa::analysis
