// The classic command line: the specified letter options into an
// EncodeConfig plus the front end's own values, and the two paths. The
// letters, their value reading and the guard against a value written apart
// from its letter serve the conventional command line too.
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
  // Not empty: the command line is refused (exit status 2) with this line.
  std::string error;
};

// Decimal text to integer as the C library's atoi reads it (leading white
// space, one optional sign, digits up to the first non-digit, no digits: 0),
// except that a value outside the int32 range saturates instead of being
// undefined.
int32_t text_to_int(std::string_view text);

// A letter option ("-X..."): `letter` in upper case, `value` the text_to_int
// of what follows it. Returns false for a letter that is not an option.
// -H is an option but sets nothing (the caller stops).
bool apply_letter(char letter, int32_t value, EncodeConfig& config, int32_t& algor_select);
// The letter of an option argument ("-b192" -> 'B'), or 0 when `arg` is no
// "-X..." argument.
char option_letter(std::string_view arg);

// The guard against a value written apart from its letter ("-B 128", where
// the letter alone means 0 and the digits become a path): not empty when
// `arg` is a value-taking letter with nothing behind it and `next` holds
// digits only. The line says how to write it.
std::string detached_value_error(std::string_view arg, std::string_view next);

// Sets mono_downmix from the mode after parsing: a mode above 3 is taken as
// 3 (the header has two mode bits), and mode 3 codes mono.
void settle_mode(EncodeConfig& config, int32_t& mono_downmix);

// Parses the classic arguments behind the program name, left to right. A
// non-option argument and a lone "-" (standard input or output) are paths
// (first input, second output, more are ignored); "-X..." sets the option
// of letter X (either case) from the text behind the letter; other letters
// are ignored; -H stops parsing at once. A value written apart from its
// letter is refused (`error`).
CommandLine parse_command_line(std::span<const char* const> args);

}  // namespace velqa::frontend
