// Command-line options: switches into an EncodeConfig plus the front end's
// own values, and the two paths.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velqa/velqa.h"

namespace velqa::frontend {

inline constexpr std::string_view DEFAULT_INPUT_PATH = "TEST.WAV";
inline constexpr std::string_view DEFAULT_OUTPUT_PATH = "TEST.MPA";

struct CommandLine {
  EncodeConfig config;       // front-end defaults, then the options
  int32_t algor_select = 0;  // -A; never negative
  int32_t mono_downmix = 0;  // 1 when the mode is 3 (mono coding, also of a stereo input)
  std::string input_path{DEFAULT_INPUT_PATH};
  std::string output_path{DEFAULT_OUTPUT_PATH};
  bool help = false;  // -H seen: print the help text and stop
};

// Decimal text to integer as the C library's atoi reads it (leading white
// space, one optional sign, digits up to the first non-digit, no digits: 0),
// except that a value outside the int32 range saturates instead of being
// undefined.
int32_t text_to_int(std::string_view text);

// Parses the arguments behind the program name, left to right. A non-option
// argument is a path (first input, second output, more are ignored); "-X..."
// sets the option of letter X (either case) from the text behind the letter;
// unknown letters and a lone "-" are ignored; -H stops parsing at once.
// The one long option, "--quality", chooses the quality coder.
// Afterwards a mode above 3 is clamped to 3 (the header has two mode bits),
// and mode 3 sets mono_downmix.
CommandLine parse_command_line(std::span<const char* const> args);

}  // namespace velqa::frontend
