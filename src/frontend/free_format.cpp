#include "frontend/free_format.h"

#include <cstdio>

namespace velqa::frontend {
namespace {

// "T kbit/s (-BR)": a standard total and the -B value that gives it.
std::string describe(int32_t total, int32_t request) {
  char text[48];
  std::snprintf(text, sizeof text, "%d kbit/s (-B%d)", static_cast<int>(total),
                static_cast<int>(request));
  return text;
}

}  // namespace

std::string free_format_note(const BitrateReport& report) {
  if (report.free_format == 0) return {};
  // The engine names only totals that a -B value really gives this stream,
  // after the Layer's raises and caps, so the advice never repeats the
  // request that led here.
  const bool below = report.lower_total != 0;
  const bool above = report.upper_total != 0;
  char head[160];
  std::snprintf(head, sizeof head,
                "velqa: note: %d kbit/s is not a standard bitrate, so the stream is free format,"
                " which many players cannot read (ffmpeg and tools built on it read none)%s",
                static_cast<int>(report.total_bitrate), below || above ? ";" : ".");
  std::string note = head;
  if (below && above) {
    note += " nearest standard bitrates: " + describe(report.lower_total, report.lower_request) +
            " and " + describe(report.upper_total, report.upper_request);
  } else if (below || above) {
    note += " nearest standard bitrate: " +
            (below ? describe(report.lower_total, report.lower_request)
                   : describe(report.upper_total, report.upper_request));
  }
  return note + "\n";
}

std::string free_format_note(const Encoder& encoder) {
  BitrateReport report;
  encoder_query_bitrate(encoder, report);
  return free_format_note(report);
}

}  // namespace velqa::frontend
