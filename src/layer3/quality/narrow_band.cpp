// Quality coder, the signal-chosen bandwidth at the MPEG-2 rates' lowest
// bitrates (narrow_band.h).
#include "layer3/quality/narrow_band.h"

#include <algorithm>
#include <cmath>

#include "layer3/quality/quality_coder.h"
#include "layer3/quality/tuning.h"

namespace velqa::layer3 {
namespace {

// Decides per granule whether a stream is coded up to its wide or its narrow cut-off line. Setup
// runs once and fixes both lines; each later call folds one granule's upper-band share into the
// running mean kept in NarrowBand, so granules must arrive in stream order.
constexpr const Layer3QualityTuning& T = QUALITY_TUNING;

}  // namespace

void narrow_band_setup(NarrowBand& n, int32_t id, int32_t fs, int32_t total_bitrate,
                       int32_t channels, bool signal_bandwidth, int32_t wide_line) {
  n = NarrowBand{};
  n.wide_line = n.narrow_line = wide_line;
  if (id != 0 || !signal_bandwidth || total_bitrate > T.narrow_band_max_kbps ||
      fs < T.narrow_band_min_rate)
    return;
  const int32_t hz = quality_bandwidth(fs, total_bitrate / 2, channels);
  const int32_t line = static_cast<int32_t>(static_cast<int64_t>(hz) * 2 * GRANULE_LINES / fs);
  n.narrow_line = std::min(line, wide_line);
}

int32_t narrow_band_line(NarrowBand& n, const std::array<float, GRANULE_LINES>* spectra,
                         int32_t nch) {
  if (n.narrow_line >= n.wide_line) return n.wide_line;
  float below = 0.0f, above = 0.0f;
  for (int32_t c = 0; c < nch; ++c) {
    const float* x = spectra[c].data();
    for (int32_t i = 0; i < n.narrow_line; ++i) below += x[i] * x[i];
    for (int32_t i = n.narrow_line; i < n.wide_line; ++i) above += x[i] * x[i];
  }
  // Quiet granules (pauses, fades near the noise floor) do not vote.
  const float total = below + above;
  if (total > T.narrow_quiet_energy * static_cast<float>(nch)) {
    // The tiny addend keeps the logarithm finite when nothing lies above; the floor then stops one
    // such granule from dragging the mean far down.
    const float db = std::max(10.0f * std::log10(above / total + 1e-30f), T.narrow_floor_db);
    // A plain mean over the first granules, then a running one.
    n.count = std::min(n.count + 1, T.narrow_mean_granules);
    // Count 1 replaces the initial 0 dB outright; once capped, each granule weighs
    // 1/narrow_mean_granules.
    n.mean_db += (db - n.mean_db) / static_cast<float>(n.count);
    if (n.narrow && n.mean_db > T.narrow_level_db + T.narrow_hysteresis_db) n.narrow = false;
    // Between the two thresholds the previous choice stands, so the bandwidth does not flutter.
    if (!n.narrow && n.mean_db < T.narrow_level_db - T.narrow_hysteresis_db) n.narrow = true;
  }
  return n.narrow ? n.narrow_line : n.wide_line;
}

}  // namespace velqa::layer3
