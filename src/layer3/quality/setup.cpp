// Quality coder set-up: bandwidth by bitrate, band layout with band 21, the
// intensity bound and the stream's state.
#include <algorithm>
#include <array>

#include "layer3/layer3_kernels.h"
#include "layer3/layer3_setup.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/limiter.h"
#include "layer3/quality/quality_coder.h"
#include "layer3/quality/quality_state.h"
#include "layer3/quality/tuning.h"

namespace velqa::layer3 {
namespace {

// A bandwidth request from this frequency on (or a negative one) asks for
// the coder's own; requests are never below the lowest.
constexpr int32_t OWN_BANDWIDTH_FROM_HZ = 24000;
constexpr int32_t LOWEST_BANDWIDTH_HZ = 1000;
// Subbands coded at most, as in the reference geometry (30 of 32).
constexpr int32_t MAX_SUBBANDS = 30;
// Highest band that may start intensity stereo: band 21 shares band 20's
// position.
constexpr int32_t LAST_INTENSITY_START_BAND = 20;

}  // namespace

int32_t quality_bandwidth(int32_t fs, int32_t total_bitrate, int32_t channels) {
  // Linear between the points of the curve, flat beyond its ends.
  const auto& curve = QUALITY_TUNING.bandwidth_by_rate;
  const int32_t r = channels == 2 ? total_bitrate / 2 : total_bitrate;
  int32_t hz = curve.back().hz;
  if (r <= curve.front().kbps) {
    hz = curve.front().hz;
  } else {
    for (size_t i = 1; i < curve.size(); ++i) {
      const QualityBandwidthPoint a = curve[i - 1], b = curve[i];
      if (r <= b.kbps) {
        hz = a.hz + (b.hz - a.hz) * (r - a.kbps) / (b.kbps - a.kbps);
        break;
      }
    }
  }
  // The top of the band below fs / 2 is left to the decoders' roll-off.
  return std::min(hz, fs * QUALITY_TUNING.coded_band_percent / 200);
}

namespace {

// The bound of the last row below whose bitrate `channel_bitrate` lies (rows
// by falling bitrate); 0 (none) above the first.
template <size_t N>
int32_t bound_of(const std::array<QualityIntensityBound, N>& rows, int32_t channel_bitrate) {
  int32_t hz = 0;
  for (const QualityIntensityBound& b : rows)
    if (channel_bitrate < b.below_kbps) hz = b.hz;
  return hz;
}

}  // namespace

int32_t quality_intensity_bound(int32_t channel_bitrate) {
  return bound_of(QUALITY_TUNING.intensity_bounds, channel_bitrate);
}

int32_t quality_lsf_intensity_bound(int32_t channel_bitrate) {
  return bound_of(QUALITY_TUNING.lsf_intensity_bounds, channel_bitrate);
}

bool quality_own_bandwidth(const EncodeConfig& config) {
  return config.bandwidth_hz < 0 || config.bandwidth_hz >= OWN_BANDWIDTH_FROM_HZ;
}

int32_t quality_wide_bandwidth(int32_t own_hz, int32_t channel_bitrate) {
  const auto& curve = QUALITY_TUNING.wide_band_by_rate;
  if (channel_bitrate >= curve.back().kbps) return own_hz;
  float factor = curve.front().factor;
  for (size_t i = 1; i < curve.size(); ++i) {
    const QualityNarrowPoint a = curve[i - 1], b = curve[i];
    if (channel_bitrate > a.kbps && channel_bitrate < b.kbps)
      factor = a.factor + (b.factor - a.factor) * static_cast<float>(channel_bitrate - a.kbps) /
                              static_cast<float>(b.kbps - a.kbps);
  }
  const int32_t hz = static_cast<int32_t>(factor * static_cast<float>(own_hz));
  return std::min(own_hz, std::max(hz, QUALITY_TUNING.wide_band_floor_hz));
}

int32_t quality_geometry(const EncodeConfig& config, Layer3Setup& s) {
  int32_t bw = config.bandwidth_hz;
  if (quality_own_bandwidth(config))
    bw = vbr_requested(config) ? vbr_stream_bandwidth(config, s.fs, s.channels)
                               : quality_bandwidth(s.fs, s.total_bitrate, s.channels);
  bw = std::max(bw, LOWEST_BANDWIDTH_HZ);
  const int32_t m = config.max_subbands < 1 ? MAX_SUBBANDS : config.max_subbands;
  const int32_t sb = (bw * 64 + s.fs - 1) / s.fs;  // subbands (fs / 64 wide) covering bw
  s.band_limit = std::clamp(std::min(m, sb), 1, MAX_SUBBANDS);
  s.coded_lines = std::min(18 * s.band_limit, GRANULE_LINES);
  s.stereo_lines = s.coded_lines;
  s.intensity_on = 0;
  s.joint_on = s.mode == 1 ? 1 : 0;
  s.joint_bound = s.band_limit;
  s.joint_limit = s.band_limit;
  // The cut-off line within the last subband.
  return std::min(s.coded_lines, (bw * 2 * GRANULE_LINES + s.fs / 2) / s.fs);
}

int32_t quality_intensity_band(const QualityState& q, int32_t hz, int32_t fs) {
  if (hz <= 0) return QUALITY_BANDS;
  const int32_t line = static_cast<int32_t>(static_cast<int64_t>(hz) * 2 * GRANULE_LINES / fs);
  int32_t b = 0;
  while (b < LAST_INTENSITY_START_BAND && q.band_start[b] < line) ++b;
  return b < q.bands - 1 ? b : QUALITY_BANDS;
}

void QualityStreamDelete::operator()(QualityStream* q) const { delete q; }

namespace {

void long_coder_setup(QualityState& q, const Layer3Setup& s, int32_t cutoff_line,
                      bool signal_bandwidth) {
  q = QualityState{};
  q.tables = &step_tables();
  q.id = s.id;
  q.joint = s.joint_on;
  q.cutoff_line = cutoff_line;
  q.own_cutoff_line = cutoff_line;
  // A wide image may narrow the band of an MPEG-1 joint-stereo stream at a
  // constant bitrate that chose its own band (tuning.h, wide_share_from).
  q.narrow_cutoff_line = cutoff_line;
  if (signal_bandwidth && s.id == 1 && s.mode == 1) {
    const int32_t own_hz =
        static_cast<int32_t>(static_cast<int64_t>(cutoff_line) * s.fs / (2 * GRANULE_LINES));
    const int32_t hz = quality_wide_bandwidth(own_hz, s.total_bitrate / 2);
    q.narrow_cutoff_line = std::min(
        cutoff_line,
        static_cast<int32_t>((static_cast<int64_t>(hz) * 2 * GRANULE_LINES + s.fs / 2) / s.fs));
  }
  const auto& row = common::SFB_BOUNDARY_TABLE[static_cast<size_t>(3 * s.id + s.sample_rate_index)];
  for (int32_t b = 0; b <= QUALITY_BANDS; ++b) q.band_start[b] = row.long_bounds[b];
  for (int32_t b = 0; b < QUALITY_BANDS; ++b)
    q.band_width[b] = q.band_start[b + 1] - q.band_start[b];
  q.bands = 0;
  while (q.bands < QUALITY_BANDS && q.band_start[q.bands] < q.cutoff_line) ++q.bands;
  for (QualityChannel& ch : q.channel) ch.bands = q.bands;
  // Intensity stereo, joint stereo at the lower bitrates: from a bound that
  // rises with the bitrate (each version its own).
  const int32_t hz = quality_intensity_bound(s.total_bitrate / 2);
  const int32_t is_hz = s.id == 1 ? hz
                        : s.fs >= QUALITY_TUNING.lsf_intensity_min_rate
                            ? quality_lsf_intensity_bound(s.total_bitrate / 2)
                            : 0;
  if (s.mode == 1) q.is_band = quality_intensity_band(q, is_hz, s.fs);
  // Where no band goes intensity, kept side bands hold their noise whatever
  // the offset (the stereo image before the grade); below, bits are too
  // short for it (tuning.h, intensity_bounds).
  q.hold_side_image = hz == 0;
  // At the MPEG-2 rates' lowest bitrates (no intensity stereo there) the
  // bits do not stretch to the image's side bands (tuning.h).
  q.side_image = s.id == 1 || s.total_bitrate / s.channels >= QUALITY_TUNING.side_image_from_kbps;
  q.mean_demand = 0.0f;
  q.post_mask = s.total_bitrate / s.channels < QUALITY_TUNING.post_mask_below_kbps;
  q.post_mask_share = QUALITY_TUNING.post_mask_share;
  narrow_band_setup(q.narrow_band, s.id, s.fs, s.total_bitrate, s.channels, signal_bandwidth,
                    cutoff_line);
  q.granule_cutoff_line = cutoff_line;
}

}  // namespace

void quality_setup(Layer3State& s, const common::StreamParams& params, int32_t cutoff_line,
                   bool signal_bandwidth) {
  s.chosen.reset(new QualityStream{});
  QualityStream& qs = *s.chosen;
  long_coder_setup(qs.coder, s.setup, cutoff_line, signal_bandwidth);
  switched_coder_setup(qs.switched, params);
  qs.coder.pow34 = qs.switched.pow34 = s.quant.setup.kernels->pow34;
  qs.coder.band_noise = s.quant.setup.kernels->band_noise;
  qs.coder.root_sum = s.quant.setup.kernels->root_sum;
  qs.limiter.peaks = s.quant.setup.kernels->limit_peaks;
  qs.limiter.ramps = s.quant.setup.kernels->limit_ramps;
  quality_limiter_setup(qs.limiter,
                        s.setup.channels == 2 ? s.setup.total_bitrate / 2 : s.setup.total_bitrate);
}

}  // namespace velqa::layer3
