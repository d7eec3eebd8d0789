/*
 * Turns letter arguments into EncodeConfig fields and the two paths. parse_command_line walks the
 * arguments once: paths fill the input and output slots, while the rest pass detached_value_error
 * before text_to_int and apply_letter store their value, a later letter overwriting an earlier
 * one. settle_mode needs the final mode, so it runs after the loop; a return for help or an error
 * skips it.
 */
#include "frontend/options.h"

#include <limits>

namespace velqa::frontend {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool digits_only(std::string_view text) {
  // An empty argument holds no value, so it does not count as one written apart from its letter.
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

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
    // Clamping after each digit keeps the next multiplication by ten far inside int64.
    if (magnitude > CEILING) magnitude = CEILING;
  }
  // The sign goes on before the range checks because the negative side reaches one further:
  // -2147483648 passes unchanged, 2147483648 becomes 2147483647.
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

char option_letter(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return 0;
  return upper(arg[1]);
}

bool apply_letter(char letter, int32_t value, EncodeConfig& c, int32_t& algor_select) {
  switch (letter) {
    case 'A':
      algor_select = value < 0 ? 0 : value;
      return true;
    case 'B':
      c.bitrate = value;
      return true;
    case 'F':
      c.bandwidth_hz = value;
      return true;
    case 'H':
      return true;
    case 'L':
      c.layer = value;
      return true;
    case 'M':
      c.mode = value;
      return true;
    case 'N':
      c.nsbstereo = value;
      return true;
    case 'P':
      c.npass = value;
      return true;
    case 'S':
      c.filter_select = value;
      return true;
    case 'T':
      c.stereo_blend_lines = value;
      return true;
    case 'Z':
      c.psy_lines = value;
      return true;
    default:
      return false;
  }
}

std::string detached_value_error(std::string_view arg, std::string_view next) {
  const char letter = option_letter(arg);
  // Only a bare letter can have lost its value: "-B128 64" passes with 64 as a path, and so does
  // "-B out.mp2", whose next argument is not all digits.
  if (arg.size() != 2 || letter == 0 || letter == 'H' || !digits_only(next)) return {};
  EncodeConfig scratch;
  int32_t algor_select = 0;
  // A trial run on scratch values lets apply_letter alone decide which letters exist; an unknown
  // one such as "-X 5" is not refused.
  if (!apply_letter(letter, 0, scratch, algor_select)) return {};
  const std::string given = std::string(arg) + " " + std::string(next);
  const std::string glued = std::string(arg) + std::string(next);
  std::string line = "velqa: '" + given + "': a letter's value is glued to it: " + glued;
  if (letter == 'B') {
    line += " is " + std::string(next) + " kbit/s per channel; --bitrate " + std::string(next) +
            " is " + std::string(next) + " kbit/s in total";
  }
  return line + "\n";
}

void settle_mode(EncodeConfig& config, int32_t& mono_downmix) {
  // Modes run 0..3; like the engine's treatment of negative modes, values
  // beyond the range go to its nearest end.
  if (config.mode > 3) config.mode = 3;
  // Tested after the clamp, so a mode of 7 also gives 1; negative modes stay as they are and give
  // 0.
  mono_downmix = config.mode == 3 ? 1 : 0;
}

CommandLine parse_command_line(std::span<const char* const> args) {
  CommandLine cl;
  int paths_seen = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == nullptr) continue;
    const std::string_view text(args[i]);
    if (text.empty() || text[0] != '-' || text == "-") {
      // The default path stays in place unless an argument replaces it.
      if (paths_seen == 0) cl.input_path = text;
      if (paths_seen == 1) cl.output_path = text;
      ++paths_seen;
      continue;
    }
    const char letter = option_letter(text);
    if (letter == 'H') {
      cl.help = true;
      return cl;
    }
    if (i + 1 < args.size() && args[i + 1] != nullptr) {
      cl.error = detached_value_error(text, args[i + 1]);
      if (!cl.error.empty()) return cl;
    }
    // A lone minus was taken as a path above, so the text has at least two characters and
    // substr(2) cannot throw. For "-B" it is empty and the value is 0.
    apply_letter(letter, text_to_int(text.substr(2)), cl.config, cl.algor_select);
  }
  settle_mode(cl.config, cl.mono_downmix);
  return cl;
}

}  // namespace velqa::frontend
