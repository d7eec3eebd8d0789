#include "encoder/bitrate_report.h"

#include <algorithm>

#include "common/stream_params.h"
#include "layer12/layer12.h"
#include "layer3/layer3_setup.h"

namespace velqa::encoder {
namespace {

// The largest total of any Layer (Layer I, MPEG-1): every larger request is
// capped to the same stream, and every smaller positive one is raised or
// kept, so the requests 1..HIGHEST_REQUEST give every stream there is.
constexpr int32_t HIGHEST_REQUEST = 448;

}  // namespace

RequestOutcome request_outcome(const EncodeConfig& layer_config, int32_t request) {
  EncodeConfig c = layer_config;
  c.bitrate = request;
  common::StreamParams params;
  int32_t total = 0;
  if (c.layer == 1 || c.layer == 2) {
    total = layer12::layer12_stream_bitrate(c, params);
  } else {
    layer3::Layer3Setup setup;
    if (layer3::layer3_geometry(c, params, setup)) total = setup.total_bitrate;
  }
  return {total, total > 0 && params.bitrate_index != 0};
}

BitrateReport bitrate_report(const EncodeConfig& layer_config) {
  BitrateReport report;
  const RequestOutcome own = request_outcome(layer_config, layer_config.bitrate);
  if (own.total <= 0) return report;
  report.total_bitrate = own.total;
  report.free_format = own.standard ? 0 : 1;
  const int32_t channels = layer_config.mode == 3 ? 1 : 2;
  for (int32_t request = 1; request <= HIGHEST_REQUEST; ++request) {
    const RequestOutcome o = request_outcome(layer_config, request);
    if (o.total <= 0) continue;
    report.lowest_total =
        report.lowest_total == 0 ? o.total : std::min(report.lowest_total, o.total);
    report.highest_total = std::max(report.highest_total, o.total);
    if (!o.standard) continue;
    // The implied request is the one a user would type; it gives its total
    // unless a raise or cap moved it, and then the first request that gives
    // the total stands for it.
    const bool implied = request * channels == o.total;
    if (o.total < own.total && o.total >= report.lower_total) {
      if (o.total > report.lower_total || implied) report.lower_request = request;
      report.lower_total = o.total;
    }
    if (o.total > own.total && (report.upper_total == 0 || o.total <= report.upper_total)) {
      if (o.total < report.upper_total || report.upper_total == 0 || implied)
        report.upper_request = request;
      report.upper_total = o.total;
    }
  }
  return report;
}

}  // namespace velqa::encoder
