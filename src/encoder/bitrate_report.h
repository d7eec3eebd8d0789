// Where a stream's total bitrate stands among its Layer's standard bitrates:
// every request run through the Layer set-up's own bitrate rules.
#pragma once

#include <cstdint>

#include "velqa/velqa.h"

namespace velqa::encoder {

// The stream a request gives: its total bitrate in kbit/s (0 when the Layer
// set-up refuses it) and whether that total is a standard one.
struct RequestOutcome {
  int32_t total = 0;
  bool standard = false;
};

// The outcome of setting up `layer_config` (the Layer set-up's input record)
// with its bitrate replaced by `request`.
RequestOutcome request_outcome(const EncodeConfig& layer_config, int32_t request);

// The report for the stream of `layer_config`.
BitrateReport bitrate_report(const EncodeConfig& layer_config);

}  // namespace velqa::encoder
