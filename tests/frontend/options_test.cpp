/*
 * Exercises the classic single-letter dialect, from the reading of one number up to whole command
 * lines. The number rules are tested first because the letter options take their values by them.
 * The defaults are then fixed as literals, and a table of argument lists is run through parse and
 * compared field by field with records built from a default EncodeConfig. The last test covers the
 * one kind of line that is refused here, a value standing apart from its letter.
 */
#include "frontend/options.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace velqa::frontend {
namespace {

// An empty list is a valid input and stands for a program started without arguments.
CommandLine parse(const std::vector<std::string>& words) {
  std::vector<const char*> args;
  for (const auto& w : words) args.push_back(w.c_str());
  return parse_command_line(args);
}

// Leading white space and one sign are accepted, then digits up to the first other character;
// without a digit the result is 0. So "12abc" gives 12, while "+-3" stops at the second sign and
// gives 0. Values beyond 32 bits stick at the nearer limit instead of wrapping: 2147483648 is one
// too many and becomes INT32_MAX.
TEST(TextToInt, ReadsLikeTheCLibrary) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"", 0},
      {"2", 2},
      {"-1", -1},
      {"+7", 7},
      {"  \t12", 12},
      {"12abc", 12},
      {"abc", 0},
      {"-", 0},
      {"+-3", 0},
      {" - 3", 0},
      {"007", 7},
      {"44100", 44100},
      {"3.9", 3},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999999", INT32_MAX},
      {"-99999999999999999999", INT32_MIN},
  };
  // The quotes make leading blanks and the empty text visible in a failure.
  for (const Case& c : cases) EXPECT_EQ(text_to_int(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseCommandLine, NoArgumentsGiveTheDefaults) {
  const CommandLine cl = parse({});
  // Literals are used here on purpose: the table below starts from a default EncodeConfig, so its
  // expectations would move along with a changed default, and only this test would notice.
  const EncodeConfig& c = cl.config;
  EXPECT_EQ(cl.input_path, "TEST.WAV");
  EXPECT_EQ(cl.output_path, "TEST.MPA");
  EXPECT_FALSE(cl.help);
  EXPECT_EQ(cl.algor_select, 0);
  EXPECT_EQ(cl.mono_downmix, 0);
  EXPECT_EQ(c.mode, 1);
  EXPECT_EQ(c.bitrate, -1);
  EXPECT_EQ(c.sample_rate, 44100);
  EXPECT_EQ(c.nsbstereo, -1);
  EXPECT_EQ(c.filter_select, -1);
  EXPECT_EQ(c.bandwidth_hz, 24000);
  EXPECT_EQ(c.max_subbands, -1);
  EXPECT_EQ(c.stereo_blend_lines, 0);
  EXPECT_EQ(c.npass, -1);
  EXPECT_EQ(c.psy_lines, -1);
  EXPECT_EQ(c.layer, 3);
  EXPECT_EQ(c.quality, 0);
}

// Each case: arguments, then the expected record, front-end values and paths.
struct OptionCase {
  // Rows fill these members by position and may stop early, leaving the rest at their defaults. A
  // new member therefore belongs at the end; one in the middle would shift the values of existing
  // rows.
  std::vector<std::string> args;
  EncodeConfig config;
  int32_t algor_select = 0;
  int32_t mono_downmix = 0;
  std::string input = "TEST.WAV";
  std::string output = "TEST.MPA";
  bool help = false;
};

// A plain function pointer suffices because the rows' lambdas capture nothing. Each call returns
// its own copy of the defaults with the change applied.
EncodeConfig with(void (*change)(EncodeConfig&)) {
  EncodeConfig c;
  change(c);
  return c;
}

TEST(ParseCommandLine, TableOfArgumentLists) {
  // The first path is the input, the second the output, and further ones are dropped; options may
  // stand between them. An empty argument still counts as a path. For a repeated letter the last
  // one wins, and -M1 after -M3 also takes back the downmix. A huge mode first sticks at INT32_MAX
  // and is then taken as 3, while a negative one is kept as it is.
  const std::vector<OptionCase> cases = {
      {{"in.wav", "out.mp3"}, {}, 0, 0, "in.wav", "out.mp3"},
      {{"in.wav"}, {}, 0, 0, "in.wav"},
      {{"a", "b", "c", "d"}, {}, 0, 0, "a", "b"},
      {{"-L2", "x.wav", "-B64", "y.mp2"},
       with([](EncodeConfig& c) {
         c.layer = 2;
         c.bitrate = 64;
       }),
       0,
       0,
       "x.wav",
       "y.mp2"},
      {{"-l1"}, with([](EncodeConfig& c) { c.layer = 1; })},
      {{"-L"}, with([](EncodeConfig& c) { c.layer = 0; })},
      {{"-Lx"}, with([](EncodeConfig& c) { c.layer = 0; })},
      {{"-L1", "-L2"}, with([](EncodeConfig& c) { c.layer = 2; })},
      {{"-b-1", "-B 96"}, with([](EncodeConfig& c) { c.bitrate = 96; })},
      {{"-M0"}, with([](EncodeConfig& c) { c.mode = 0; })},
      {{"-m2"}, with([](EncodeConfig& c) { c.mode = 2; })},
      {{"-M-5"}, with([](EncodeConfig& c) { c.mode = -5; })},
      {{"-M3"}, with([](EncodeConfig& c) { c.mode = 3; }), 0, 1},
      // Modes above 3 have no header code: they are taken as 3.
      {{"-M4"}, with([](EncodeConfig& c) { c.mode = 3; }), 0, 1},
      {{"-M99999999999"}, with([](EncodeConfig& c) { c.mode = 3; }), 0, 1},
      {{"-M3", "-M1"}, {}, 0, 0},
      {{"-N8", "-S0", "-P2"}, with([](EncodeConfig& c) {
         // Upper-case letters here and lower-case ones in the next row reach the same fields, so
         // case must not matter.
         c.nsbstereo = 8;
         c.filter_select = 0;
         c.npass = 2;
       })},
      {{"-n12", "-s1", "-p0"}, with([](EncodeConfig& c) {
         c.nsbstereo = 12;
         c.filter_select = 1;
         c.npass = 0;
       })},
      {{"-F8000", "-T100", "-Z512"}, with([](EncodeConfig& c) {
         c.bandwidth_hz = 8000;
         c.stereo_blend_lines = 100;
         c.psy_lines = 512;
       })},
      {{"-f-3", "-t7", "-z256"}, with([](EncodeConfig& c) {
         // A negative bandwidth is stored unchanged: parsing does not check this range. -A
         // differs, since -A-7 ends as 0.
         c.bandwidth_hz = -3;
         c.stereo_blend_lines = 7;
         c.psy_lines = 256;
       })},
      {{"-A1"}, {}, 1},
      {{"-a2"}, {}, 2},
      {{"-A44100"}, {}, 44100},
      {{"-A-7"}, {}, 0},
      {{"-A"}, {}, 0},
      // Unknown letters are ignored; a lone minus sign is standard input or
      // output.
      {{"-Q5", "-1", "in"}, {}, 0, 0, "in"},
      {{"-", "out.mp3"}, {}, 0, 0, "-", "out.mp3"},
      {{"in.wav", "-"}, {}, 0, 0, "in.wav", "-"},
      {{"", "out"}, {}, 0, 0, "", "out"},
      // A value-taking letter alone, not followed by digits only, is 0.
      {{"-L", "in.wav"}, with([](EncodeConfig& c) { c.layer = 0; }), 0, 0, "in.wav"},
      {{"-B", "-1"}, with([](EncodeConfig& c) { c.bitrate = 0; })},
      {{"-H", "128"}, {}, 0, 0, "TEST.WAV", "TEST.MPA", true},
      {{"-B2147483648"}, with([](EncodeConfig& c) { c.bitrate = INT32_MAX; })},
      {{"-h"}, {}, 0, 0, "TEST.WAV", "TEST.MPA", true},
      {{"-Help"}, {}, 0, 0, "TEST.WAV", "TEST.MPA", true},
      // -H ends parsing at once: nothing behind it is looked at.
      {{"in.wav", "-L1", "-H", "out.mp3", "-L2", "-M3"},
       with([](EncodeConfig& c) { c.layer = 1; }),
       0,
       0,
       "in.wav",
       "TEST.MPA",
       true},
  };
  // Every row here must be accepted, so the error text is checked to be empty along with the
  // fields.
  for (const OptionCase& want : cases) {
    std::string label;
    for (const auto& a : want.args) label += "[" + a + "]";
    const CommandLine cl = parse(want.args);
    const EncodeConfig& g = cl.config;
    const EncodeConfig& w = want.config;
    EXPECT_EQ(g.mode, w.mode) << label;
    EXPECT_EQ(g.bitrate, w.bitrate) << label;
    // No letter in the table changes the sample rate, `max_subbands` or `quality`; they are
    // compared to catch a stray write by another option.
    EXPECT_EQ(g.sample_rate, w.sample_rate) << label;
    EXPECT_EQ(g.nsbstereo, w.nsbstereo) << label;
    EXPECT_EQ(g.filter_select, w.filter_select) << label;
    EXPECT_EQ(g.bandwidth_hz, w.bandwidth_hz) << label;
    EXPECT_EQ(g.max_subbands, w.max_subbands) << label;
    EXPECT_EQ(g.stereo_blend_lines, w.stereo_blend_lines) << label;
    EXPECT_EQ(g.npass, w.npass) << label;
    EXPECT_EQ(g.psy_lines, w.psy_lines) << label;
    EXPECT_EQ(g.layer, w.layer) << label;
    EXPECT_EQ(g.quality, w.quality) << label;
    EXPECT_EQ(cl.algor_select, want.algor_select) << label;
    EXPECT_EQ(cl.mono_downmix, want.mono_downmix) << label;
    EXPECT_EQ(cl.input_path, want.input) << label;
    EXPECT_EQ(cl.output_path, want.output) << label;
    EXPECT_EQ(cl.help, want.help) << label;
    EXPECT_EQ(cl.error, "") << label;
  }
}

// A value-taking letter alone followed by an argument of digits only: the
// value was meant to be glued; the command line is refused with the line
// that says so.
TEST(ParseCommandLine, ValueApartFromItsLetterIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Only the bitrate letter adds the comparison of per-channel and total rates, since there a user
  // may have meant either. The letter is quoted in the case it was typed, and the refusal does not
  // depend on where the pair stands among the paths.
  const Case cases[] = {
      {{"in.wav", "-B", "128", "out.mp3"},
       "velqa: '-B 128': a letter's value is glued to it: -B128 is 128 kbit/s per channel; "
       "--bitrate 128 is 128 kbit/s in total\n"},
      {{"-b", "192", "in.wav", "out.mp3"},
       "velqa: '-b 192': a letter's value is glued to it: -b192 is 192 kbit/s per channel; "
       "--bitrate 192 is 192 kbit/s in total\n"},
      {{"in.wav", "out.mp3", "-L", "2"}, "velqa: '-L 2': a letter's value is glued to it: -L2\n"},
      {{"-a", "44100"}, "velqa: '-a 44100': a letter's value is glued to it: -a44100\n"},
  };
  // The second argument serves as the label, so each row needs at least two.
  for (const Case& c : cases) EXPECT_EQ(parse(c.args).error, c.error) << c.args[1];
}

}  // namespace
}  // namespace velqa::frontend
