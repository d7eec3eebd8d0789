// The conventional command line: long options (one table) beside the
// classic letters, "-" for standard input and output, and errors for
// anything it does not know. Any long option on a command line makes it
// this dialect.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frontend/id3_tags.h"
#include "velqa/velqa.h"

namespace velqa::frontend {

enum class Verbosity { kQuiet, kNormal, kVerbose };

struct ConventionalLine {
  EncodeConfig config = [] {
    EncodeConfig c;
    c.quality = 1;  // the quality coder unless --reference
    return c;
  }();
  int32_t algor_select = 0;
  int32_t mono_downmix = 0;
  // --bitrate: the total in kbit/s (a mono stream's is the channel's); 0
  // when none was given or a later -B replaced it.
  int32_t total_bitrate = 0;
  bool bitrate_given = false;  // --bitrate or -B: no default bitrate
  std::string input_path;
  std::string output_path;  // derived from the input's name when not given
  bool help = false;
  bool version = false;
  Verbosity verbosity = Verbosity::kNormal;
  TextTags tags;  // --title, --artist, ... --id3v1
  // An argument right behind an option whose value is optional ("--vbr 2"),
  // taken as a path: the error line when the paths are one too many.
  std::string detached_optional;
  // Not empty: the command line is refused (exit status 2) with this line.
  std::string error;
};

// One long option. Options taking a value accept "--name=value" and
// "--name value".
struct LongOption {
  std::string_view name;   // without the two minus signs
  std::string_view value;  // what the value is, for the help text; empty: takes none
  std::string_view help;   // one line for the help text
  // Applies the option; returns the error line's text (without "velqa: "
  // and the newline) or an empty string.
  std::string (*apply)(ConventionalLine& line, std::string_view value);
};

// The table of long options, in the order of the help text.
std::span<const LongOption> long_options();

// True when any argument is a long option ("--..."): the conventional
// dialect.
bool is_conventional(std::span<const char* const> args);

// The candidate nearest to `word` by edit distance, or empty when none is
// near enough to be what was meant.
std::string_view nearest_word(std::string_view word, std::span<const std::string_view> candidates);

// Parses the arguments behind the program name, left to right; the later of
// a long option and a letter for the same setting wins.
ConventionalLine parse_conventional(std::span<const char* const> args);

// The output name made from the input's: its extension replaced by the
// Layer's (.mp1, .mp2, .mp3).
std::string derived_output_path(const std::string& input_path, int32_t layer);

// The help text (both dialects' options) and the version line.
std::string conventional_help_text();
std::string version_text();

}  // namespace velqa::frontend
