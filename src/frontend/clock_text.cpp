/*
 * Turns PCM byte counts into seconds and seconds into short clock texts, cutting downwards at both
 * steps.
 */
#include "frontend/clock_text.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace velqa::frontend {

std::string clock_text(double seconds) {
  // Cutting to whole tenths before splitting keeps the carry right: 59.97 gives 599 tenths and
  // "0:59.9", never "0:60.0".
  const auto tenths = seconds > 0 ? static_cast<int64_t>(seconds * 10) : int64_t{0};
  const int64_t whole = tenths / 10;
  char text[48];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d.%d", whole / 3600,
                  static_cast<int>(whole / 60 % 60), static_cast<int>(whole % 60),
                  static_cast<int>(tenths % 10));
  } else {
    std::snprintf(text, sizeof text, "%d:%02d.%d", static_cast<int>(whole / 60),
                  static_cast<int>(whole % 60), static_cast<int>(tenths % 10));
  }
  return text;
}

double audio_seconds(int64_t bytes, int32_t block_bytes, int32_t rate) {
  if (block_bytes <= 0 || rate <= 0 || bytes <= 0) return 0;
  // Integer division drops an incomplete last sample frame.
  return static_cast<double>(bytes / block_bytes) / rate;
}

}  // namespace velqa::frontend
