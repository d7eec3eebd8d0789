/*
 * Turns a row of band boundaries into start, width and dB tables, and maps a line count back to
 * bands.
 */
#include "layer3/sfb_bands.h"

#include <cmath>

namespace velqa::layer3 {

void band_tables_from_row(BandTables& bands, std::span<const int16_t, 23> long_bounds) {
  int32_t start = 0;
  for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
    const int32_t width = long_bounds[sfb + 1] - long_bounds[sfb];
    bands.band_start[sfb] = start;
    bands.band_width[sfb] = width;
    // Boundaries must strictly increase: a width of 4 gives 6.02 dB, a width of 0 minus infinity.
    bands.width_db[sfb] = static_cast<float>(10.0 * std::log10(static_cast<double>(width)));
    start += width;
  }
  // The closing entry lets band_start[n] serve as the line count of n bands, even for n =
  // LONG_BANDS.
  bands.band_start[LONG_BANDS] = start;
}

void band_tables_setup(BandTables& bands, const common::StreamParams& params) {
  const auto& row = common::SFB_BOUNDARY_TABLE[3 * params.id + params.sampling_frequency];
  band_tables_from_row(bands, std::span<const int16_t, 23>(row.long_bounds));
}

int32_t bands_for_lines(const BandTables& bands, int32_t lines) {
  for (int32_t i = 0; i < LONG_BANDS; ++i) {
    // Rounds up to whole bands: with starts 0, 4, 8, lines = 5 returns 2.
    if (bands.band_start[i] >= lines) return i;
  }
  return LONG_BANDS;
}

}  // namespace velqa::layer3
