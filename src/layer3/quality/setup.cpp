// Quality coder set-up: bandwidth by bitrate, band layout with band 21, and
// the step tables.
#include <algorithm>
#include <cmath>

#include "layer3/layer3_setup.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/quality_coder.h"
#include "layer3/quality/quality_state.h"

namespace velqa::layer3 {
namespace {

QualityTables build_quality_tables() {
  QualityTables t{};
  for (int32_t i = 0; i < STEP_TABLE; ++i) {
    const double s = i - STEP_OFFSET;
    t.inv34[i] = static_cast<float>(std::exp2(-3.0 * (s - 150.0) / 16.0));
    t.amplitude[i] = static_cast<float>(std::exp2((s - 150.0) / 4.0));
  }
  t.pow43 = quantizer_tables().POW43.data();
  return t;
}

// Upper frequency (Hz) by bitrate per channel (kbit/s): the band a listener
// misses least when bits are short. Linear between the points.
struct BandwidthPoint {
  int32_t rate;
  int32_t hz;
};
constexpr std::array<BandwidthPoint, 11> BANDWIDTH_BY_RATE = {{{16, 6000},
                                                               {24, 8000},
                                                               {32, 11000},
                                                               {40, 13500},
                                                               {48, 15000},
                                                               {56, 16000},
                                                               {64, 17500},
                                                               {80, 18000},
                                                               {96, 19000},
                                                               {112, 19500},
                                                               {128, 20000}}};

}  // namespace

const QualityTables& quality_tables() {
  static const QualityTables tables = build_quality_tables();
  return tables;
}

int32_t quality_bandwidth(int32_t fs, int32_t total_bitrate, int32_t channels) {
  const int32_t r = channels == 2 ? total_bitrate / 2 : total_bitrate;
  int32_t hz = BANDWIDTH_BY_RATE.back().hz;
  if (r <= BANDWIDTH_BY_RATE.front().rate) {
    hz = BANDWIDTH_BY_RATE.front().hz;
  } else {
    for (size_t i = 1; i < BANDWIDTH_BY_RATE.size(); ++i) {
      const BandwidthPoint a = BANDWIDTH_BY_RATE[i - 1], b = BANDWIDTH_BY_RATE[i];
      if (r <= b.rate) {
        hz = a.hz + (b.hz - a.hz) * (r - a.rate) / (b.rate - a.rate);
        break;
      }
    }
  }
  // Leave the top 5 % of the band to the decoders' own roll-off.
  return std::min(hz, fs * 95 / 200);
}

int32_t quality_intensity_bound(int32_t channel_bitrate) {
  if (channel_bitrate >= 64) return 0;
  if (channel_bitrate >= 56) return 13500;
  if (channel_bitrate >= 48) return 11000;
  if (channel_bitrate >= 40) return 9000;
  return 7000;
}

int32_t quality_geometry(const EncodeConfig& config, Layer3Setup& s) {
  int32_t bw = config.bandwidth_hz;
  if (bw < 0 || bw >= 24000) bw = quality_bandwidth(s.fs, s.total_bitrate, s.channels);
  bw = std::max(bw, 1000);
  const int32_t m = config.max_subbands < 1 ? 30 : config.max_subbands;
  const int32_t sb = (bw * 64 + s.fs - 1) / s.fs;  // subbands covering bw
  s.band_limit = std::clamp(std::min(m, sb), 1, 30);
  s.coded_lines = std::min(18 * s.band_limit, GRANULE_LINES);
  s.stereo_lines = s.coded_lines;
  s.intensity_on = 0;
  s.joint_on = s.mode == 1 ? 1 : 0;
  s.joint_bound = s.band_limit;
  s.joint_limit = s.band_limit;
  // The cut-off line within the last subband.
  return std::min(s.coded_lines, (bw * 2 * GRANULE_LINES + s.fs / 2) / s.fs);
}

void QualityStreamDelete::operator()(QualityStream* q) const { delete q; }

namespace {

void long_coder_setup(QualityState& q, const Layer3Setup& s, int32_t cutoff_line) {
  q = QualityState{};
  q.tables = &quality_tables();
  q.id = s.id;
  q.joint = s.joint_on;
  q.cutoff_line = cutoff_line;
  const auto& row = common::SFB_BOUNDARY_TABLE[static_cast<size_t>(3 * s.id + s.sample_rate_index)];
  for (int32_t b = 0; b <= QUALITY_BANDS; ++b) q.band_start[b] = row.long_bounds[b];
  for (int32_t b = 0; b < QUALITY_BANDS; ++b)
    q.band_width[b] = q.band_start[b + 1] - q.band_start[b];
  q.bands = 0;
  while (q.bands < QUALITY_BANDS && q.band_start[q.bands] < q.cutoff_line) ++q.bands;
  for (QualityChannel& ch : q.channel) ch.bands = q.bands;
  // Intensity stereo, MPEG-1 joint stereo below 64 kbit/s per channel: from
  // a bound that rises with the bitrate (never above band 20, whose
  // position band 21 shares).
  const int32_t hz = quality_intensity_bound(s.total_bitrate / 2);
  if (s.id == 1 && s.mode == 1 && hz > 0) {
    const int32_t line = static_cast<int32_t>(static_cast<int64_t>(hz) * 2 * GRANULE_LINES / s.fs);
    int32_t b = 0;
    while (b < 20 && q.band_start[b] < line) ++b;
    if (b < q.bands - 1) q.is_band = b;
  }
  // Held from 64 kbit/s per channel: there a 3 dB panned noise at 128
  // kbit/s decodes 2.3-2.8 dB wide, against 0.4-2.9 dB with side bands that
  // follow the offset (mean ODG 128 kbit/s -0.264 against -0.260). At 32
  // kbit/s per channel holding them cost castanets 0.17 (-1.687 against
  // -1.517).
  q.hold_side_image = hz == 0;
  q.mean_demand = 0.0f;
}

}  // namespace

void quality_setup(Layer3State& s, const common::StreamParams& params, int32_t cutoff_line) {
  s.chosen.reset(new QualityStream{});
  QualityStream& qs = *s.chosen;
  long_coder_setup(qs.coder, s.setup, cutoff_line);
  switched_coder_setup(qs.switched, params);
}

}  // namespace velqa::layer3
