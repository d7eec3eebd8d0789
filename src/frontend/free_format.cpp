#include "frontend/free_format.h"

#include <cstdio>

#include "common/stream_params.h"

namespace velqa::frontend {
namespace {

// A standard total bitrate and the -B value that asks for it.
struct Neighbour {
  int32_t total = 0;  // kbit/s, 0: none
  int32_t request = 0;
};

std::string describe(const Neighbour& n) {
  char text[48];
  std::snprintf(text, sizeof text, "%d kbit/s (-B%d)", static_cast<int>(n.total),
                static_cast<int>(n.request));
  return text;
}

}  // namespace

std::string free_format_note(const EncodeConfig& effective) {
  // The engine's own header set-up decides free format (bitrate_index 0).
  common::StreamParams params;
  const int32_t total = common::stream_setup(effective, params);
  if (params.bitrate_index != 0) return {};
  const int32_t layer = 4 - params.layer_code;
  const bool mono = effective.mode == 3;
  const int32_t min_channel = common::MIN_CHANNEL_BITRATE[layer - 1][params.id];

  Neighbour below;
  Neighbour above;
  for (const int32_t standard : common::bitrate_list(layer, params.id, effective.mode)) {
    // Only bitrates a -B value can reach: -B is per channel and at least the
    // Layer's minimum.
    const int32_t request = mono ? standard : standard / 2;
    if (standard == 0 || request < min_channel || (!mono && standard % 2 != 0)) continue;
    if (standard < total && standard > below.total) below = {standard, request};
    if (standard > total && (above.total == 0 || standard < above.total))
      above = {standard, request};
  }
  char head[160];
  std::snprintf(head, sizeof head,
                "velqa: note: %d kbit/s is not a standard bitrate, so the stream is free format,"
                " which many players cannot read (ffmpeg and tools built on it read none);",
                static_cast<int>(total));
  std::string note = head;
  if (below.total != 0 && above.total != 0) {
    note += " nearest standard bitrates: " + describe(below) + " and " + describe(above);
  } else if (below.total != 0 || above.total != 0) {
    note += " nearest standard bitrate: " + describe(below.total != 0 ? below : above);
  }
  return note + "\n";
}

}  // namespace velqa::frontend
