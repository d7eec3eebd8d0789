/*
 * Builds one CommandLine in a single left-to-right pass over the arguments, starting from the
 * defaults a fresh CommandLine holds. The text behind a switch letter goes through text_to_int, so
 * a missing number becomes 0 instead of an error, and a repeated switch keeps its last value. Only
 * -A and the mode are range-limited here.
 */
#include "frontend/options.h"

#include <limits>

namespace velqa::frontend {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int32_t text_to_int(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude with a ceiling just above the int32 range so
  // that any number of digits is safe.
  constexpr int64_t CEILING = int64_t{1} << 32;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Clamping after each digit bounds the next product to about 10 * 2^32, far inside int64;
    // later digits cannot bring it below the ceiling.
    if (magnitude > CEILING) magnitude = CEILING;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

CommandLine parse_command_line(std::span<const char* const> args) {
  CommandLine cl;
  int paths_seen = 0;
  for (const char* arg : args) {
    if (arg == nullptr) continue;
    const std::string_view text(arg);
    if (text.empty() || text[0] != '-') {
      // An empty argument also takes a path slot, so "" in first place replaces the default input
      // path.
      if (paths_seen == 0) cl.input_path = text;
      if (paths_seen == 1) cl.output_path = text;
      ++paths_seen;
      continue;
    }
    if (text.size() < 2) continue;  // a lone minus sign
    // Must precede the switch, where a second '-' would be ignored as an unknown letter.
    if (text == "--quality") {
      cl.config.quality = 1;
      continue;
    }
    // The number must be attached: "-B128" gives 128, while "-B 128" gives 0 and leaves "128" to
    // be taken as a path.
    const int32_t value = text_to_int(text.substr(2));
    EncodeConfig& c = cl.config;
    switch (upper(text[1])) {
      case 'A':
        cl.algor_select = value < 0 ? 0 : value;
        break;
      case 'B':
        c.bitrate = value;
        break;
      case 'F':
        c.bandwidth_hz = value;
        break;
      case 'H':
        cl.help = true;
        // Leaves before the mode clamp below, so mode and mono_downmix are not settled when help
        // is set.
        return cl;
      case 'L':
        c.layer = value;
        break;
      case 'M':
        c.mode = value;
        break;
      case 'N':
        c.nsbstereo = value;
        break;
      case 'P':
        c.npass = value;
        break;
      case 'S':
        c.filter_select = value;
        break;
      case 'T':
        c.stereo_blend_lines = value;
        break;
      case 'Z':
        c.psy_lines = value;
        break;
      default:
        break;
    }
  }
  // Modes run 0..3; like the engine's treatment of negative modes, values
  // beyond the range go to its nearest end.
  if (cl.config.mode > 3) cl.config.mode = 3;
  if (cl.config.mode == 3) cl.mono_downmix = 1;
  return cl;
}

}  // namespace velqa::frontend
