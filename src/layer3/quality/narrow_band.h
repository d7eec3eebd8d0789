// Quality coder, the bandwidth the signal chooses at the lowest bitrates of
// the MPEG-2 rates: between the bitrate's own bandwidth and a narrower one
// (the bandwidth of half the bitrate), by how weak the spectrum above the
// narrower one typically is. A signal whose granules hold little there (a
// voice between its fricatives, a distant orchestra) would spend about half
// its bits on a few per cent of its energy, bits the bands below need more;
// a bright one (a harpsichord, cymbals) keeps its upper band.
#pragma once

#include <array>
#include <cstdint>

#include "layer3/granule_analysis.h"

namespace velqa::layer3 {

struct NarrowBand {
  int32_t wide_line = 0;    // the bitrate's cut-off line
  int32_t narrow_line = 0;  // the narrower cut-off line; wide_line: the rule is off
  float mean_db = 0.0f;     // running mean of the granules' upper-band level, dB
  int32_t count = 0;        // granules averaged, up to the tuning's narrow_mean_granules
  bool narrow = false;      // the narrower band is coded
};

// Sets the rule up for a stream; off (narrow_line == wide_line) unless the
// stream is at 22.05 or 24 kHz (MPEG-2, from the tuning's
// narrow_band_min_rate), may choose its bandwidth (a constant
// bitrate, no bandwidth asked for) and has at most the tuning's
// narrow_band_max_kbps in all.
void narrow_band_setup(NarrowBand& n, int32_t id, int32_t fs, int32_t total_bitrate,
                       int32_t channels, bool signal_bandwidth, int32_t wide_line);

// The cut-off line of the granule whose channels' spectra are `spectra`
// (long or short lines alike: both run up in frequency), updating the
// running level and the choice.
int32_t narrow_band_line(NarrowBand& n, const std::array<float, GRANULE_LINES>* spectra,
                         int32_t nch);

}  // namespace velqa::layer3
