/*
 * Exercises the long-option dialect of the command line: words go in through parse, and the fields
 * or the error text of the returned ConventionalLine are compared. The first test settles which
 * command lines belong to this dialect at all; the later ones cover what accepted lines set, how
 * help and version cut parsing short, and the exact wording of refusals. A last test ties the help
 * text to the option table. Cases share no state, so rows can be added or reordered freely.
 */
#include "frontend/long_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velqa::frontend {
namespace {

// The words are the arguments alone, with no program name in front, so the first path among them
// is the input.
ConventionalLine parse(const std::vector<std::string>& words) {
  std::vector<const char*> args;
  // These pointers borrow from `words`, which must stay unchanged until the parser has returned.
  for (const auto& w : words) args.push_back(w.c_str());
  return parse_conventional(args);
}

// Brackets keep argument borders visible in a failure: {"--bitrate", "96"} prints as
// [--bitrate][96], while the joined form prints as [--bitrate=96].
std::string label_of(const std::vector<std::string>& words) {
  std::string label;
  for (const auto& w : words) label += "[" + w + "]";
  return label;
}

TEST(IsConventional, AnyLongOptionChoosesTheDialect) {
  // The whole list counts, not just its first word: --bitrate=128 in third place is enough. A bare
  // "--" and an unknown name count too, so a mistyped long option reaches the parser that refuses
  // it with a message, not the classic one, which ignores letters it does not know.
  const std::vector<std::vector<std::string>> conventional = {
      {"--quality"}, {"in.wav", "out.mp3", "--bitrate=128"}, {"--", "in.wav"}, {"--nonsense"}};
  // One leading minus never switches the dialect, however long the word: "-Help" stays classic, as
  // do a lone "-" and an empty list.
  const std::vector<std::vector<std::string>> classic = {
      {}, {"in.wav", "out.mp3", "-B64"}, {"-", "-"}, {"-Q5", "-Help"}};
  for (const auto& words : conventional) {
    std::vector<const char*> args;
    for (const auto& w : words) args.push_back(w.c_str());
    EXPECT_TRUE(is_conventional(args)) << label_of(words);
  }
  for (const auto& words : classic) {
    std::vector<const char*> args;
    for (const auto& w : words) args.push_back(w.c_str());
    EXPECT_FALSE(is_conventional(args)) << label_of(words);
  }
}

// What a command line sets; unset fields keep the dialect's defaults.
struct Want {
  // Quality starts at 1 here, whereas the classic parser leaves it at 0. `bitrate` is the
  // per-channel value of -B, with -1 when that letter gave none.
  int32_t layer = 3, mode = 1, bitrate = -1, quality = 1, algor_select = 0, mono_downmix = 0;
  // The value of --bitrate is for all channels together and has its own field, 0 when not given;
  // `bitrate_given` is set by either spelling.
  int32_t total_bitrate = 0;
  bool bitrate_given = false;
  std::string input = "in.wav", output = "out.mp3";
  Verbosity verbosity = Verbosity::kNormal;
};

TEST(ParseConventional, TableOfArgumentLists) {
  struct Case {
    std::vector<std::string> args;
    Want want;
  };
  // Starts from the defaults, so a row states only what its arguments change. The auto parameter
  // accepts each row's lambda, and the result is a fresh copy, so rows cannot affect one another.
  const auto with = [](auto change) {
    Want w;
    change(w);
    return w;
  };
  const std::vector<Case> cases = {
      {{"--quality", "in.wav", "out.mp3"}, {}},
      {{"--bitrate", "192", "in.wav", "out.mp3"}, with([](Want& w) {
         w.total_bitrate = 192;
         w.bitrate_given = true;
       })},
      {{"--bitrate=192k", "in.wav", "out.mp3"}, with([](Want& w) {
         w.total_bitrate = 192;
         w.bitrate_given = true;
       })},
      // The later of a letter and a long option for the same setting wins.
      {{"--bitrate=192", "-B64", "in.wav", "out.mp3"}, with([](Want& w) {
         // The total goes back to 0 here: the later letter has to clear the 192 already stored, or
         // both bitrates would be set at once.
         w.bitrate = 64;
         w.bitrate_given = true;
       })},
      {{"-B64", "--bitrate", "96", "in.wav", "out.mp3"}, with([](Want& w) {
         // The mirror case: `bitrate` is expected at -1 again, so the 64 from the letter must not
         // survive.
         w.total_bitrate = 96;
         w.bitrate_given = true;
       })},
      {{"--mode", "mono", "in.wav", "out.mp3"}, with([](Want& w) {
         // Mono is two settings: the coded mode and the request to mix the input down. Setting
         // mode 3 alone would fail this row.
         w.mode = 3;
         w.mono_downmix = 1;
       })},
      {{"--mode=Stereo", "-M2", "in.wav", "out.mp3"}, with([](Want& w) { w.mode = 2; })},
      {{"-M0", "--mode=j", "in.wav", "out.mp3"}, with([](Want& w) { w.mode = 1; })},
      {{"--layer", "2", "in.wav", "out.mp3"}, with([](Want& w) { w.layer = 2; })},
      {{"--layer=I", "in.wav", "out.mp3"}, with([](Want& w) { w.layer = 1; })},
      {{"--layer=2", "-L1", "in.wav", "out.mp3"}, with([](Want& w) { w.layer = 1; })},
      {{"--rate", "22050", "in.wav", "out.mp3"}, with([](Want& w) { w.algor_select = 22050; })},
      {{"--rate=44.1", "in.wav", "out.mp3"}, with([](Want& w) { w.algor_select = 44100; })},
      {{"--rate=22.05k", "in.wav", "out.mp3"}, with([](Want& w) { w.algor_select = 22050; })},
      {{"--rate=48kHz", "in.wav", "out.mp3"}, with([](Want& w) { w.algor_select = 48000; })},
      {{"--rate=16000", "-A2", "in.wav", "out.mp3"}, with([](Want& w) { w.algor_select = 2; })},
      {{"--reference", "in.wav", "out.mp3"}, with([](Want& w) { w.quality = 0; })},
      {{"--reference", "--quality", "in.wav", "out.mp3"}, {}},
      {{"--quiet", "in.wav", "out.mp3"}, with([](Want& w) { w.verbosity = Verbosity::kQuiet; })},
      {{"--verbose", "in.wav", "out.mp3"},
       with([](Want& w) { w.verbosity = Verbosity::kVerbose; })},
      // Paths: "-" is standard input or output; "--" ends the options; one
      // path alone names the output after the input with the Layer's
      // extension.
      {{"--quality", "-", "-"}, with([](Want& w) {
         w.input = "-";
         w.output = "-";
       })},
      {{"--quality", "--", "-B64", "--x"}, with([](Want& w) {
         w.input = "-B64";
         w.output = "--x";
       })},
      {{"--quality", "music/song.wav"}, with([](Want& w) {
         w.input = "music/song.wav";
         w.output = "music/song.mp3";
       })},
      {{"--layer=2", "take.1/raw"}, with([](Want& w) {
         // The dot in "take.1" belongs to the directory, so ".mp2" is appended to "raw". Searching
         // the whole path for the last dot would cut it down to "take.mp2".
         w.layer = 2;
         w.input = "take.1/raw";
         w.output = "take.1/raw.mp2";
       })},
  };
  // Fields a row leaves alone are compared as well, so an option that spills into another setting
  // fails. EXPECT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) {
    const std::string label = label_of(c.args);
    const ConventionalLine line = parse(c.args);
    const Want& w = c.want;
    // An accepted line must leave the error text empty; the refusals are tested separately below.
    EXPECT_EQ(line.error, "") << label;
    EXPECT_EQ(line.config.layer, w.layer) << label;
    EXPECT_EQ(line.config.mode, w.mode) << label;
    EXPECT_EQ(line.config.bitrate, w.bitrate) << label;
    EXPECT_EQ(line.config.quality, w.quality) << label;
    EXPECT_EQ(line.algor_select, w.algor_select) << label;
    EXPECT_EQ(line.mono_downmix, w.mono_downmix) << label;
    EXPECT_EQ(line.total_bitrate, w.total_bitrate) << label;
    EXPECT_EQ(line.bitrate_given, w.bitrate_given) << label;
    EXPECT_EQ(line.input_path, w.input) << label;
    EXPECT_EQ(line.output_path, w.output) << label;
    EXPECT_EQ(line.verbosity, w.verbosity) << label;
    EXPECT_FALSE(line.help || line.version) << label;
  }
}

TEST(ParseConventional, HelpAndVersionStopAtOnce) {
  EXPECT_TRUE(parse({"--help"}).help);
  // The unknown option behind -h would be refused if it were read, and so would the bitrate of 1
  // in the next line, which lies below the accepted 8. The flag has to be set regardless.
  EXPECT_TRUE(parse({"--quality", "-h", "--nonsense"}).help);
  EXPECT_TRUE(parse({"--version", "--bitrate=1"}).version);
  EXPECT_EQ(parse({"--help", "in.wav"}).error, "");
}

// Every refusal names the option (or argument) and, for a near miss, what
// was probably meant.
TEST(ParseConventional, ErrorsNameTheOptionAndSuggest) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Names are matched with case, but a wrong case still earns a suggestion. A value after "=" is
  // cut off before the name is quoted, so --bitrat=128 is reported as '--bitrat'. An unknown rate
  // that is a number gets the nearest coded one: 44000 is 100 away from 44100 and 4000 from 48000.
  // A word such as 'fast' gets only the list. Standard input as the only path is refused because
  // it has no file name to derive the output from.
  const Case cases[] = {
      {{"--qualty", "in.wav"}, "velqa: unknown option '--qualty'; did you mean '--quality'?\n"},
      {{"--Quality", "in.wav"}, "velqa: unknown option '--Quality'; did you mean '--quality'?\n"},
      {{"--bitrat=128", "in.wav"}, "velqa: unknown option '--bitrat'; did you mean '--bitrate'?\n"},
      {{"--verb", "in.wav"}, "velqa: unknown option '--verb'; did you mean '--verbose'?\n"},
      {{"--frobnicate", "in.wav"}, "velqa: unknown option '--frobnicate' (see velqa --help)\n"},
      {{"--quality=1", "in.wav"}, "velqa: --quality takes no value\n"},
      {{"in.wav", "--bitrate"}, "velqa: --bitrate needs a value (N)\n"},
      {{"--bitrate=fast", "in.wav"},
       "velqa: --bitrate: 'fast' is not a total bitrate in kbit/s (8 to 448, for example 128)\n"},
      {{"--bitrate", "1000", "in.wav"},
       "velqa: --bitrate: '1000' is not a total bitrate in kbit/s (8 to 448, for example 128)\n"},
      {{"--mode", "jiont", "in.wav"},
       "velqa: --mode: 'jiont' is not a mode (stereo, joint, dual or mono); did you mean "
       "'joint'?\n"},
      {{"--layer=4", "in.wav"}, "velqa: --layer: '4' is not a Layer (1, 2 or 3)\n"},
      {{"--rate=44000", "in.wav"},
       "velqa: --rate: '44000' is not a coded sample rate (16000, 22050, 24000, 32000, 44100 "
       "or 48000 Hz); the nearest is 44100\n"},
      {{"--rate=fast", "in.wav"},
       "velqa: --rate: 'fast' is not a coded sample rate (16000, 22050, 24000, 32000, 44100 or "
       "48000 Hz)\n"},
      {{"--quality", "-V2", "in.wav"},
       "velqa: unknown option '-V2' (the letters are -A -B -F -H -L -M -N -P -S -T -Z; see "
       "velqa --help)\n"},
      {{"--quality", "-b", "192", "in.wav", "out.mp3"},
       "velqa: '-b 192': a letter's value is glued to it: -b192 is 192 kbit/s per channel; "
       "--bitrate 192 is 192 kbit/s in total\n"},
      {{"--quality"}, "velqa: no input file (velqa IN.wav OUT.mp3; see velqa --help)\n"},
      {{"--quality", "a.wav", "b.mp3", "c.mp3"},
       "velqa: one input and one output only: 'c.mp3' is a third path\n"},
      {{"--quality", "-"}, "velqa: name the output (a file, or - for standard output)\n"},
  };
  // The text is compared whole, including the "velqa: " prefix and the closing newline, so any
  // rewording of a message must be made here too.
  for (const Case& c : cases) EXPECT_EQ(parse(c.args).error, c.error) << label_of(c.args);
}

// The help text lists every row of the option table, so a new option
// cannot be left out of it.
TEST(ConventionalHelp, ListsEveryLongOption) {
  // The help text is searched for each name with two spaces in front, the form of a listing row,
  // so a mention inside a sentence after a single space does not count.
  const std::string help = conventional_help_text();
  for (const LongOption& option : long_options())
    EXPECT_NE(help.find("  --" + std::string(option.name)), std::string::npos) << option.name;
  // The single letters stay usable in this dialect, so the help has to show them as well.
  EXPECT_NE(help.find("-Bbitrate"), std::string::npos);
}

}  // namespace
}  // namespace velqa::frontend
