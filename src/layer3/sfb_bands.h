// Long-block scalefactor band geometry of the stream's sample rate, derived
// once at set-up from the long-block row of SFB_BOUNDARY_TABLE.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/stream_params.h"

namespace velqa::layer3 {

// Long-block scalefactor bands coded by this encoder (band 21 is never coded).
inline constexpr int32_t LONG_BANDS = 21;
inline constexpr int32_t GRANULE_LINES = 576;

struct BandTables {
  std::array<int32_t, 22> band_start{};  // first line of bands 0..21 (running sums of the widths)
  std::array<int32_t, 21> band_width{};  // lines of bands 0..20
  std::array<float, 21> width_db{};      // 10 log10(band_width), computed in double, stored single
};

// From one long-block row: 23 boundaries from 0 to 576.
void band_tables_from_row(BandTables& bands, std::span<const int16_t, 23> long_bounds);
// From the row 3 * id + sampling_frequency of SFB_BOUNDARY_TABLE.
void band_tables_setup(BandTables& bands, const common::StreamParams& params);
// Bands needed to cover `lines` coded lines: the smallest i with boundary i
// >= lines, at most 21 (so 0 for lines <= 0, 21 for lines beyond band 20).
int32_t bands_for_lines(const BandTables& bands, int32_t lines);

}  // namespace velqa::layer3
