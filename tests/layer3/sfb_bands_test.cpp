// Long-block band tables of every coded rate against the boundary data file.
#include "layer3/sfb_bands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/sfb_band_data.h"

namespace velqa::layer3 {
namespace {

// The order matters: the test below takes row / 3 as the stream id and row % 3 as the
// sampling_frequency index, so row 4 (48000) becomes id 1, index 1.
constexpr int ROW_RATES[6] = {22050, 24000, 16000, 44100, 48000, 32000};

TEST(BandTables, EveryRateMatchesTheBoundaryData) {
  const auto rows = test::sfb_band_rows("long");
  ASSERT_EQ(rows.size(), 6u) << "sfb_bands.csv not found under " VELQA_TEST_DATA_DIR;
  for (int row = 0; row < 6; ++row) {
    SCOPED_TRACE(ROW_RATES[row]);
    const std::vector<int>& b = rows.at(ROW_RATES[row]);
    ASSERT_EQ(b.size(), 23u);
    common::StreamParams p;
    p.id = row / 3;
    p.sampling_frequency = row % 3;
    BandTables bands;
    band_tables_setup(bands, p);
    for (int sfb = 0; sfb < 21; ++sfb) {
      EXPECT_EQ(bands.band_start[sfb], b[sfb]);
      EXPECT_EQ(bands.band_width[sfb], b[sfb + 1] - b[sfb]);
      // The width in decibels is ten times the log of the line count, so a band of 4 lines gives
      // about 6.02.
      EXPECT_NEAR(bands.width_db[sfb], 10.0 * std::log10(b[sfb + 1] - b[sfb]), 1e-6);
    }
    EXPECT_EQ(bands.band_start[21], b[21]);
    EXPECT_EQ(bands.band_start[21], common::sfb21_start_line(p));
  }
}

TEST(BandTables, BandsForLines) {
  common::StreamParams p;
  p.id = 1;
  p.sampling_frequency = 0;  // 44100 Hz: ..., 342, 418, 576
  BandTables bands;
  band_tables_setup(bands, p);
  struct Case {
    int lines;
    int nsfb;
  };
  for (const Case& tc :
       {Case{-5, 0}, Case{0, 0}, Case{1, 1}, Case{4, 1}, Case{5, 2}, Case{72, 12}, Case{74, 12},
        Case{75, 13}, Case{342, 20}, Case{343, 21}, Case{418, 21}, Case{419, 21}, Case{576, 21}}) {
    EXPECT_EQ(bands_for_lines(bands, tc.lines), tc.nsfb) << tc.lines << " lines";
  }
}

}  // namespace
}  // namespace velqa::layer3
