// The conventional command line through the real program: every long
// option and its errors as a table of command lines, "-" for standard input
// and output in both dialects, the console on standard error only, the
// summary, and the mode of created files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_support.h"
#include "frontend/wav_fixtures.h"
#include "support/info_tag_reader.h"
#include "text_pattern.h"

namespace velqa::cli_test {
namespace {

using frontend::fixtures::Chunk;
using frontend::fixtures::format_body;
using frontend::fixtures::riff;

const std::vector<uint8_t> PRECIOUS = {'m', 'i', 'n', 'e', '\n', 0, 255};

std::vector<uint8_t> stereo_wav(size_t frames = 40 * 1152) {
  return test::make_wav(test::sine(440, 8000, 44100, frames, 2), 2, 44100);
}

std::string label_of(const std::vector<std::string>& args) {
  std::string label;
  for (const auto& a : args) label += (label.empty() ? "" : " ") + a;
  return label;
}

// The first frame header of a stream file.
struct Shape {
  bool ok = false;
  int layer = 0, kbps = 0, rate = 0, mode = 0;
};

Shape shape_of(const std::vector<uint8_t>& file) {
  const std::vector<uint8_t> stream = test::without_id3(file);
  test::FrameHeader h;
  if (stream.size() < 4 || !test::parse_frame_header(stream.data(), h)) return {};
  return {true, h.layer, test::header_kbps(h), test::header_sample_rate(h), h.mode};
}

// The summary line for an output (as the line names it), with any numbers.
std::string summary_named(const std::string& named) {
  return "velqa: " + named + ": #.# of audio in # frames, # kbit/s, # *, in # * (#x)\n";
}
std::string summary_of(const std::string& output) { return summary_named("'" + output + "'"); }

// Runs that code a stream: nothing on standard output, only the summary on
// standard error, and the stream the options ask for.
TEST(Conventional, OptionsChooseTheStream) {
  struct Case {
    std::vector<std::string> args;
    Shape want;
  };
  const Case cases[] = {
      // The defaults: Layer III, 128 kbit/s for stereo, joint stereo.
      {{"--quality", "in.wav", "out.mp3"}, {true, 3, 128, 44100, 1}},
      {{"--bitrate", "192", "in.wav", "out.mp3"}, {true, 3, 192, 44100, 1}},
      {{"--bitrate=96", "in.wav", "out.mp3"}, {true, 3, 96, 44100, 1}},
      {{"--bitrate", "64", "--mode", "mono", "in.wav", "out.mp3"}, {true, 3, 64, 44100, 3}},
      {{"--mode=mono", "in.wav", "out.mp3"}, {true, 3, 64, 44100, 3}},
      {{"--mode", "stereo", "in.wav", "out.mp3"}, {true, 3, 128, 44100, 0}},
      {{"--mode", "dual", "--layer", "2", "--bitrate", "192", "in.wav", "out.mp3"},
       {true, 2, 192, 44100, 2}},
      {{"--layer", "2", "in.wav", "out.mp2"}, {true, 2, 128, 44100, 1}},
      {{"--layer=1", "--bitrate=384", "in.wav", "out.mp1"}, {true, 1, 384, 44100, 1}},
      {{"--rate", "22050", "in.wav", "out.mp3"}, {true, 3, 128, 22050, 1}},
      {{"--rate=48k", "--bitrate", "320", "in.wav", "out.mp3"}, {true, 3, 320, 48000, 1}},
      // The letters keep their meaning: -B is per channel, the later wins.
      {{"--quality", "-B80", "in.wav", "out.mp3"}, {true, 3, 160, 44100, 1}},
      {{"-B80", "--bitrate", "224", "in.wav", "out.mp3"}, {true, 3, 224, 44100, 1}},
      {{"--layer=2", "-L3", "in.wav", "out.mp3"}, {true, 3, 128, 44100, 1}},
      // Protection and tags leave the stream's shape.
      {{"--crc", "in.wav", "out.mp3"}, {true, 3, 128, 44100, 1}},
      {{"--crc", "--layer", "2", "in.wav", "out.mp2"}, {true, 2, 128, 44100, 1}},
      {{"--reference", "--tag", "--title", "T", "in.wav", "out.mp3"}, {true, 3, 128, 44100, 1}},
      {{"--no-tag", "--id3v1", "in.wav", "out.mp3"}, {true, 3, 128, 44100, 1}},
  };
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  for (const Case& c : cases) {
    const std::string label = label_of(c.args);
    const std::string output = c.args.back();
    const RunResult r = run_velqa(c.args, {dir.path()});
    EXPECT_EQ(r.exit_code, 0) << label << r.err;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_TRUE(matches(r.err, summary_of(output))) << label << ": " << r.err;
    const std::vector<uint8_t> stream = bytes_of(dir.file(output));
    const Shape got = shape_of(stream);
    EXPECT_TRUE(got.ok) << label;
    EXPECT_EQ(got.layer, c.want.layer) << label;
    EXPECT_EQ(got.kbps, c.want.kbps) << label;
    EXPECT_EQ(got.rate, c.want.rate) << label;
    EXPECT_EQ(got.mode == 3, c.want.mode == 3) << label;
    if (c.want.mode != 1) {
      EXPECT_EQ(got.mode, c.want.mode) << label;
    }
    const test::DecodedStream decoded = test::decode_mpeg(stream);
    EXPECT_TRUE(decoded.ok) << label << decoded.log;
    EXPECT_EQ(decoded.errors, 0) << label;
    unlink(dir.file(output).c_str());
  }
}

// The coders: the conventional default is the quality coder; --reference
// writes the classic command line's stream, byte for byte.
TEST(Conventional, ReferenceAndQualityCoders) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  const RunResult classic = run_velqa({"in.wav", "classic.mp3", "-B64"}, {dir.path()});
  ASSERT_EQ(classic.exit_code, 0);
  const RunResult reference = run_velqa({"--reference", "in.wav", "ref.mp3", "-B64"}, {dir.path()});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  const RunResult quality = run_velqa({"in.wav", "q.mp3", "-B64", "--quality"}, {dir.path()});
  const RunResult by_default = run_velqa({"--bitrate", "128", "in.wav", "d.mp3"}, {dir.path()});
  ASSERT_EQ(quality.exit_code, 0) << quality.err;
  ASSERT_EQ(by_default.exit_code, 0) << by_default.err;
  EXPECT_FALSE(bytes_of(dir.file("classic.mp3")).empty());
  EXPECT_EQ(bytes_of(dir.file("ref.mp3")), bytes_of(dir.file("classic.mp3")));
  EXPECT_EQ(bytes_of(dir.file("d.mp3")), bytes_of(dir.file("q.mp3")));
  EXPECT_NE(bytes_of(dir.file("q.mp3")), bytes_of(dir.file("ref.mp3")));
}

// Refused command lines: exit status 2, one line on standard error naming
// the option (and what was meant, for a near miss), nothing on standard
// output and no file touched: an existing output keeps its bytes, a missing
// one is not created.
TEST(Conventional, RefusedCommandLinesTouchNoFile) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--qualty", "in.wav", "out.mp3"},
       "velqa: unknown option '--qualty'; did you mean '--quality'?\n"},
      {{"--bitrat=192", "in.wav", "out.mp3"},
       "velqa: unknown option '--bitrat'; did you mean '--bitrate'?\n"},
      {{"--quality=yes", "in.wav", "out.mp3"}, "velqa: --quality takes no value\n"},
      {{"--mode", "mon", "in.wav", "out.mp3"},
       "velqa: --mode: 'mon' is not a mode (stereo, joint, dual or mono); did you mean 'mono'?\n"},
      {{"--layer", "4", "in.wav", "out.mp3"}, "velqa: --layer: '4' is not a Layer (1, 2 or 3)\n"},
      {{"--rate=44000", "in.wav", "out.mp3"},
       "velqa: --rate: '44000' is not a coded sample rate (16000, 22050, 24000, 32000, 44100 "
       "or 48000 Hz); the nearest is 44100\n"},
      {{"--bitrate", "abc", "in.wav", "out.mp3"},
       "velqa: --bitrate: 'abc' is not a total bitrate in kbit/s (8 to 448, for example 128)\n"},
      {{"in.wav", "out.mp3", "--bitrate"}, "velqa: --bitrate needs a value (N)\n"},
      {{"--quality", "-V2", "in.wav", "out.mp3"},
       "velqa: unknown option '-V2' (the letters are -A -B -F -H -L -M -N -P -S -T -Z; see "
       "velqa --help)\n"},
      {{"--quality", "-B", "128", "in.wav", "out.mp3"},
       "velqa: '-B 128': a letter's value is glued to it: -B128 is 128 kbit/s per channel; "
       "--bitrate 128 is 128 kbit/s in total\n"},
      {{"--quality", "in.wav", "out.mp3", "more.mp3"},
       "velqa: one input and one output only: 'more.mp3' is a third path\n"},
      // A bitrate the stream cannot have is refused once the input is known.
      {{"--bitrate", "200", "in.wav", "out.mp3"},
       "velqa: a total of 200 kbit/s is not a bitrate of Layer III at 44100 Hz in stereo; it "
       "takes 48 56 64 80 96 112 128 160 192 224 256 320 kbit/s\n"},
      {{"--bitrate", "80", "--layer", "2", "in.wav", "out.mp3"},
       "velqa: a total of 80 kbit/s is not a bitrate of Layer II at 44100 Hz in stereo; it "
       "takes 64 96 112 128 160 192 224 256 320 384 kbit/s\n"},
      {{"--bitrate", "320", "--rate", "22050", "in.wav", "out.mp3"},
       "velqa: a total of 320 kbit/s is not a bitrate of Layer III at 22050 Hz in stereo; it "
       "takes 24 32 40 48 56 64 80 96 112 128 144 160 kbit/s\n"},
      // Tags.
      {{"--year", "19970", "in.wav", "out.mp3"},
       "velqa: --year: '19970' is not a year (up to four digits, for example 1997)\n"},
      {{"--track=3/0", "in.wav", "out.mp3"},
       "velqa: --track: '3/0' is not a track number (N or N/TOTAL, 1 to 255)\n"},
      {{"--track", "x", "in.wav", "out.mp3"},
       "velqa: --track: 'x' is not a track number (N or N/TOTAL, 1 to 255)\n"},
      {{"in.wav", "out.mp3", "--title"}, "velqa: --title needs a value (TEXT)\n"},
      {{"--tag", "--layer", "2", "in.wav", "out.mp3"},
       "velqa: --tag: the Info tag is Layer III's; Layers I and II have none\n"},
      {{"--no-tag=1", "in.wav", "out.mp3"}, "velqa: --no-tag takes no value\n"},
      // Variable bitrate.
      {{"--vbr=10", "in.wav", "out.mp3"},
       "velqa: --vbr: '10' is not a level (0, best, to 9, smallest; for example 2)\n"},
      {{"--vbr=2.345", "in.wav", "out.mp3"},
       "velqa: --vbr: '2.345' is not a level (0, best, to 9, smallest; for example 2)\n"},
      {{"--vbr=", "in.wav", "out.mp3"}, "velqa: --vbr: the value after '=' is missing\n"},
      {{"--vbr", "2", "in.wav", "out.mp3"},
       "velqa: '--vbr 2': the value goes after '=' (--vbr=2); here '2' is a path\n"},
      {{"--vbr=2", "--layer", "2", "in.wav", "out.mp3"},
       "velqa: --vbr/--abr: variable bitrate is for Layer III only; Layers I and II code a "
       "constant bitrate (use --bitrate)\n"},
      {{"--abr", "128", "-L1", "in.wav", "out.mp3"},
       "velqa: --vbr/--abr: variable bitrate is for Layer III only; Layers I and II code a "
       "constant bitrate (use --bitrate)\n"},
      {{"--vbr", "--reference", "in.wav", "out.mp3"},
       "velqa: --vbr/--abr: variable bitrate is the quality coder's; drop --reference\n"},
      {{"--vbr", "--bitrate", "192", "in.wav", "out.mp3"},
       "velqa: --bitrate and --vbr/--abr: choose a bitrate or a level, not both "
       "(--vbr-min/--vbr-max bound a variable one)\n"},
      {{"--vbr-max", "192", "in.wav", "out.mp3"},
       "velqa: --vbr-min/--vbr-max bound a variable bitrate: add --vbr or --abr\n"},
      {{"--vbr", "--vbr-min", "128", "--vbr-max=96", "in.wav", "out.mp3"},
       "velqa: --vbr-min is above --vbr-max\n"},
      {{"--abr", "500", "in.wav", "out.mp3"},
       "velqa: --abr: '500' is not a mean bitrate in kbit/s (8 to 320)\n"},
  };
  for (const bool output_exists : {false, true}) {
    for (const Case& c : cases) {
      const std::string label = label_of(c.args) + (output_exists ? " (existing)" : "");
      ScratchDir dir;
      test::write_file(dir.file("in.wav"), stereo_wav());
      if (output_exists) test::write_file(dir.file("out.mp3"), PRECIOUS);
      const RunResult r = run_velqa(c.args, {dir.path()});
      EXPECT_EQ(r.exit_code, 2) << label;
      EXPECT_EQ(r.err, c.err) << label;
      EXPECT_EQ(r.out, "") << label;
      if (output_exists) {
        EXPECT_EQ(bytes_of(dir.file("out.mp3")), PRECIOUS) << label;
      } else {
        EXPECT_FALSE(file_exists(dir.file("out.mp3"))) << label;
      }
      EXPECT_FALSE(file_exists(dir.file("more.mp3"))) << label;
    }
  }
}

// Failures of a run: exit status 1 and the line with the file and the
// reason; nothing else on either stream. (24-bit and 96 kHz files are coded,
// through libsndfile; a file neither reader takes names both reasons, and
// libsndfile's own words are checked only for where they begin.)
TEST(Conventional, FailuresNameTheFileAndTheReason) {
  const std::vector<uint8_t> pcm24(6 * 1000, 1);
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool whole = true;  // false: err is how the line begins
  };
  const Case cases[] = {
      {{"--quality", "absent.wav", "out.mp3"},
       "velqa: cannot open 'absent.wav': No such file or directory\n"},
      {{"--quality", "nochannels.wav", "out.mp3"},
       "velqa: 'nochannels.wav': unsupported format: 0 channels (1 or 2 are coded), and "
       "libsndfile cannot read it (",
       false},
      {{"--quality", "text.wav", "out.mp3"},
       "velqa: 'text.wav' is not a WAV file: no RIFF/WAVE header, and libsndfile cannot read it (",
       false},
      {{"--quality", "in.wav", "in.wav"}, "velqa: cannot write 'in.wav': it is the input file\n"},
      {{"--quality", "in.wav", "no/such/folder.mp3"},
       "velqa: cannot create 'no/such/folder.mp3': No such file or directory\n"},
      {{"--quality", "in.wav", "-A44000", "out.mp3"},
       "velqa: the encoder cannot set this stream up: algor_select names no coded sample rate\n"},
  };
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  test::write_file(dir.file("nochannels.wav"),
                   riff({{"fmt ", format_body(1, 0, 44100, 6, 24)}, {"data", pcm24}}));
  const std::string text = "This is a text, not a WAV file.\n";
  test::write_file(dir.file("text.wav"), std::vector<uint8_t>(text.begin(), text.end()));
  const std::vector<uint8_t> input = bytes_of(dir.file("in.wav"));
  for (const Case& c : cases) {
    const std::string label = label_of(c.args);
    const RunResult r = run_velqa(c.args, {dir.path()});
    EXPECT_EQ(r.exit_code, 1) << label;
    if (c.whole) {
      EXPECT_EQ(r.err, c.err) << label;
    } else {
      EXPECT_EQ(r.err.compare(0, c.err.size(), c.err), 0) << label << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << ": " << r.err;
    }
    EXPECT_EQ(r.out, "") << label;
    EXPECT_FALSE(file_exists(dir.file("out.mp3"))) << label;
  }
  EXPECT_EQ(bytes_of(dir.file("in.wav")), input);
}

TEST(Conventional, HelpAndVersionOnStandardOutput) {
  ScratchDir dir;
  const RunResult help = run_velqa({"--help"}, {dir.path()});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: velqa [OPTION]... INPUT [OUTPUT]\n", 0), 0u) << help.out;
  for (const char* part :
       {"--bitrate N", "--mode MODE", "--layer L", "--rate HZ", "--quality", "--reference",
        "--quiet", "--verbose", "--help", "--version", "-Bbitrate", "Recommended:"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  // -H in this dialect is the same help.
  EXPECT_EQ(run_velqa({"--quality", "-H"}, {dir.path()}).out, help.out);
  const RunResult version = run_velqa({"--version"}, {dir.path()});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(matches(version.out, "velqa 0.1.0 (* build)\n")) << version.out;
  EXPECT_FALSE(file_exists(dir.file("TEST.MPA")));
}

// --quiet: nothing at all on a good run; --verbose: the input, the stream
// and the settings the encoder chose, then the summary.
TEST(Conventional, QuietAndVerbose) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  const RunResult quiet = run_velqa({"--quiet", "in.wav", "out.mp3"}, {dir.path()});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
  const RunResult verbose = run_velqa({"--verbose", "in.wav", "v.mp3"}, {dir.path()});
  EXPECT_EQ(verbose.exit_code, 0);
  EXPECT_EQ(verbose.out, "");
  EXPECT_TRUE(
      matches(verbose.err,
              "velqa: 'in.wav': 2 channels, 16-bit, 44100 Hz, 0:01.0\n"
              "velqa: 'in.wav' -> 'v.mp3': Layer III*JOINT*44100Hz*128Kb*\n"
              "velqa: settings: Layer 3, joint stereo, 44100 Hz, 128 kbit/s (-B64), quality "
              "coder, bandwidth # Hz, -N* -S* -P* -Z* -T*\n"
              "velqa: 'v.mp3': *\n"))
      << verbose.err;
  EXPECT_EQ(bytes_of(dir.file("v.mp3")), bytes_of(dir.file("out.mp3")));
}

// One path: the output is named after the input.
TEST(Conventional, OutputNamedAfterTheInput) {
  ScratchDir dir;
  test::write_file(dir.file("song.wav"), stereo_wav());
  EXPECT_EQ(run_velqa({"--quality", "song.wav"}, {dir.path()}).exit_code, 0);
  EXPECT_EQ(shape_of(bytes_of(dir.file("song.mp3"))).layer, 3);
  EXPECT_EQ(run_velqa({"--layer=2", "song.wav"}, {dir.path()}).exit_code, 0);
  EXPECT_EQ(shape_of(bytes_of(dir.file("song.mp2"))).layer, 2);
}

// Created files: the conventional dialect uses the usual mode (0666 less
// the umask), the classic one the owner-only mode.
TEST(Conventional, CreatedFileModes) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_EQ(run_velqa({"--quality", "in.wav", "conventional.mp3"}, {dir.path()}).exit_code, 0);
  ASSERT_EQ(run_velqa({"in.wav", "classic.mp3"}, {dir.path()}).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("conventional.mp3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(stat(dir.file("classic.mp3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
}

// A WAV header as a program writing into a pipe leaves it: the lengths it
// cannot know are 0 or 0xFFFFFFFF, meaning "to the end".
std::vector<uint8_t> pipe_wav(uint32_t lengths) {
  std::vector<uint8_t> wav = stereo_wav(30 * 1152 + 500);
  for (const size_t at : {size_t{4}, size_t{40}}) {
    for (int i = 0; i < 4; ++i)
      wav[at + static_cast<size_t>(i)] = static_cast<uint8_t>(lengths >> (8 * i));
  }
  return wav;
}

// The file's bytes with the Info tag frame's music CRC and its own CRC
// (known only once the stream is written) set to zero.
std::vector<uint8_t> without_final_crcs(std::vector<uint8_t> file) {
  const test::InfoTag tag = test::read_info_tag(test::without_id3(file));
  if (!tag.found) return file;
  const size_t at = test::id3v2_length(file) + tag.name_offset + 152;
  for (size_t i = at; i < at + 4 && i < file.size(); ++i) file[i] = 0;
  return file;
}

// "-" as the input and the output, in both dialects: the same stream as
// with files, but for the tags a pipe cannot have rewritten (from input of
// known length the Info tag frame and the gapless data hold the counts from
// the start; from input of unknown length the stream has no tag frame and
// no ID3v2 tag, as with --no-tag); the conventional dialect keeps standard
// output for the stream alone, the classic one moves its console to
// standard error.
TEST(StandardStreams, DashIsStandardInputAndOutputInBothDialects) {
  ScratchDir dir;
  const std::vector<uint8_t> wav = stereo_wav(30 * 1152 + 500);
  test::write_file(dir.file("in.wav"), wav);
  ASSERT_EQ(run_velqa({"--quality", "in.wav", "conventional.mp3"}, {dir.path()}).exit_code, 0);
  ASSERT_EQ(run_velqa({"--quality", "--no-tag", "in.wav", "untagged.mp3"}, {dir.path()}).exit_code,
            0);
  const std::vector<uint8_t> untagged = bytes_of(dir.file("untagged.mp3"));
  ASSERT_EQ(run_velqa({"in.wav", "classic.mp3"}, {dir.path()}).exit_code, 0);
  const std::vector<uint8_t> conventional = bytes_of(dir.file("conventional.mp3"));
  const std::vector<uint8_t> classic = bytes_of(dir.file("classic.mp3"));
  ASSERT_FALSE(conventional.empty());
  ASSERT_FALSE(classic.empty());
  const std::string classic_console = run_velqa({"in.wav", "classic.mp3"}, {dir.path()}).out;

  struct Piped {
    const char* name;
    std::vector<uint8_t> wav;
    bool length_known;
  };
  const Piped inputs[] = {
      {"lengths 0", pipe_wav(0), false},
      {"lengths 0xFFFFFFFF", pipe_wav(0xFFFFFFFFu), false},
      {"lengths as in the file", wav, true},
  };
  for (const Piped& input : inputs) {
    const std::string label = input.name;
    RunOptions piped{dir.path(), Stdin::Bytes};
    piped.stdin_bytes = input.wav;
    // Conventional: both ends standard streams.
    const RunResult both = run_velqa({"--quality", "-", "-"}, piped);
    EXPECT_EQ(both.exit_code, 0) << label << both.err;
    const std::vector<uint8_t> both_bytes(both.out.begin(), both.out.end());
    if (input.length_known) {
      EXPECT_EQ(both_bytes.size(), conventional.size()) << label;
      EXPECT_EQ(without_final_crcs(both_bytes), without_final_crcs(conventional)) << label;
    } else {
      EXPECT_EQ(both_bytes, untagged) << label;
    }
    EXPECT_TRUE(matches(both.err, summary_named("standard output"))) << label << both.err;
    EXPECT_NE(both.err.find(": 0:00.7 of audio"), std::string::npos) << label << both.err;
    // Conventional: standard input to a file.
    const RunResult in_only = run_velqa({"--quality", "-", "c.mp3"}, piped);
    EXPECT_EQ(in_only.exit_code, 0) << label;
    EXPECT_EQ(bytes_of(dir.file("c.mp3")), conventional) << label;
    // Classic: both ends standard streams; the console, as a run between
    // files prints it but for the paths, on standard error.
    const RunResult classic_both = run_velqa({"-", "-"}, piped);
    EXPECT_EQ(classic_both.exit_code, 0) << label;
    EXPECT_EQ(std::vector<uint8_t>(classic_both.out.begin(), classic_both.out.end()), classic)
        << label;
    std::string expected = classic_console;
    expected.replace(expected.find("in.wav"), 6, "-");
    expected.replace(expected.find("classic.mp3"), 11, "-");
    EXPECT_EQ(classic_both.err, expected) << label;
  }
  // Classic: a file to standard output.
  const RunResult to_stdout = run_velqa({"in.wav", "-", "-B64"}, {dir.path()});
  EXPECT_EQ(to_stdout.exit_code, 0);
  const RunResult to_file = run_velqa({"in.wav", "b64.mp3", "-B64"}, {dir.path()});
  EXPECT_EQ(std::vector<uint8_t>(to_stdout.out.begin(), to_stdout.out.end()),
            bytes_of(dir.file("b64.mp3")));
  EXPECT_FALSE(file_exists(dir.file("TEST.MPA")));
}

}  // namespace
}  // namespace velqa::cli_test

namespace velqa::cli_test {
namespace {

// The guard against a value written apart from its letter, in both
// dialects: with a WAV named "192" in the folder, "-b 192 in.wav out.mp3"
// once coded 192 into in.wav. Now it is refused and every file stays.
TEST(DetachedValue, RefusedInBothDialectsAndNoFileTouched) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  test::write_file(dir.file("192"), stereo_wav(10 * 1152));
  const std::vector<uint8_t> input = bytes_of(dir.file("in.wav"));
  const std::vector<uint8_t> named_192 = bytes_of(dir.file("192"));
  const std::string line =
      "velqa: '-b 192': a letter's value is glued to it: -b192 is 192 kbit/s per channel; "
      "--bitrate 192 is 192 kbit/s in total\n";
  const std::vector<std::vector<std::string>> command_lines = {
      {"-b", "192", "in.wav", "out.mp3"},
      {"-b", "192", "in.wav", "out.mp3", "--quality"},
      {"in.wav", "-b", "192", "out.mp3"},
  };
  for (const auto& args : command_lines) {
    const RunResult r = run_velqa(args, {dir.path()});
    EXPECT_EQ(r.exit_code, 2) << label_of(args);
    EXPECT_EQ(r.err, line) << label_of(args);
    EXPECT_EQ(bytes_of(dir.file("in.wav")), input) << label_of(args);
    EXPECT_EQ(bytes_of(dir.file("192")), named_192) << label_of(args);
    EXPECT_FALSE(file_exists(dir.file("out.mp3"))) << label_of(args);
    EXPECT_FALSE(file_exists(dir.file("TEST.MPA"))) << label_of(args);
  }
}

// What a lame user tries first, through a shell with the peers' tools:
// ffmpeg writing a WAV into a pipe (0xFFFFFFFF lengths and a LIST chunk),
// and the stream piped into mpg123.
TEST(Pipelines, FromFfmpegAndIntoMpg123) {
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/mpg123"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav(100 * 1152));
  ASSERT_EQ(run_velqa({"--quality", "in.wav", "file.mp3"}, {dir.path()}).exit_code, 0);
  RunOptions shell{dir.path()};
  shell.program = "/bin/sh";
  const std::string velqa = velqa_shell_command();
  const RunResult from_ffmpeg =
      run_velqa({"-c", "/usr/bin/ffmpeg -loglevel error -i in.wav -f wav - | " + velqa +
                           " --quality - piped.mp3"},
                shell);
  EXPECT_EQ(from_ffmpeg.exit_code, 0) << from_ffmpeg.err;
  EXPECT_EQ(bytes_of(dir.file("piped.mp3")), bytes_of(dir.file("file.mp3")));
  const RunResult into_mpg123 = run_velqa(
      {"-c", velqa + " --quality in.wav - | /usr/bin/mpg123 -q -s - > decoded.raw"}, shell);
  EXPECT_EQ(into_mpg123.exit_code, 0) << into_mpg123.err;
  // mpg123 decoded every frame: 100 calls of audio and the coder's delay.
  EXPECT_GE(bytes_of(dir.file("decoded.raw")).size(), size_t{100} * 1152 * 4);
  EXPECT_TRUE(matches(into_mpg123.err, summary_named("standard output"))) << into_mpg123.err;
}

}  // namespace
}  // namespace velqa::cli_test
