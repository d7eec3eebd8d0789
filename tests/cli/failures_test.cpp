// The program's failure paths, run as a process: one message each, exit
// status 1, and no harm to existing files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "frontend/wav_fixtures.h"

namespace velqa::cli_test {
namespace {

using frontend::fixtures::data_chunk;
using frontend::fixtures::fmt16;
using frontend::fixtures::format_body;
using frontend::fixtures::riff;

// Runs the real program in a scratch directory and compares its exit code, its printed text and
// the bytes left on disk with exact expectations. The expected text is pieced together in printing
// order: the preamble with both paths, the format line once a header has been recognised, then the
// message, so the pieces present show how far a run got. Several tests put PRECIOUS at the output
// path beforehand and read it back afterwards; its newline, zero and 255 bytes would expose a copy
// that was cut short or treated as text.
const std::vector<uint8_t> PRECIOUS = {'k', 'e', 'e', 'p', ' ', 'm', 'e', '\n', 0, 255};

// 4000 stereo frames at 44100 Hz, a valid input: where a test using it expects a failure, the
// cause lies in the output path or an option. It prints as format_line(2, 16, 44100, 0).
std::vector<uint8_t> stereo_wav() {
  return test::make_wav(test::sine(440, 8000, 44100, 4000, 2), 2, 44100);
}

TEST(Help, PrintsBannerAndHelpAndTouchesNoFile) {
  ScratchDir dir;
  const RunResult r = run_velqa({"-H"}, {dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, banner() + std::string(frontend::HELP_TEXT));
  // TEST.MPA is the output name used when no paths are given, so it would appear here if the run
  // went on past the help.
  EXPECT_FALSE(file_exists(dir.file("TEST.MPA")));
}

TEST(Help, StopsAtOnceEvenBehindPathsAndOptions) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  test::write_file(dir.file("out.mp3"), PRECIOUS);
  // The first two lists name a readable input and an existing output, so a run that went on would
  // overwrite PRECIOUS. The third names no paths and is covered by the TEST.MPA check. The element
  // type is spelled out because nested braces alone give the loop no type to deduce.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"in.wav", "out.mp3", "-L2", "-h"},
        std::vector<std::string>{"in.wav", "-Help", "out.mp3"},
        std::vector<std::string>{"-M3", "-hx", "-Q"}}) {
    const RunResult r = run_velqa(args, {dir.path()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, banner() + std::string(frontend::HELP_TEXT));
    EXPECT_EQ(bytes_of(dir.file("out.mp3")), PRECIOUS);
    EXPECT_FALSE(file_exists(dir.file("TEST.MPA")));
  }
}

TEST(Failures, MissingInputFile) {
  ScratchDir dir;
  const RunResult r = run_velqa({"absent.wav", "out.mp3"}, {dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, run_preamble("absent.wav", "out.mp3") + "\n CANNOT_OPEN_INPUT_FILE\n");
  // The input is opened before the output is created, so a mistyped input name leaves no empty
  // file behind.
  EXPECT_FALSE(file_exists(dir.file("out.mp3")));
}

TEST(Failures, DefaultPathsAreUsedWithoutArguments) {
  ScratchDir dir;
  const RunResult r = run_velqa({}, {dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  // The scratch directory is empty, so the run stops at the input, but the preamble already shows
  // both default names.
  EXPECT_EQ(r.out, run_preamble("TEST.WAV", "TEST.MPA") + "\n CANNOT_OPEN_INPUT_FILE\n");
}

TEST(Failures, UnrecognisedHeadersLeaveTheOutputUntouched) {
  // In order: an empty file, three bytes that end inside the four-byte tag, a wrong container tag,
  // a wrong form type, and a LIST chunk with no format chunk before the data.
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      {'R', 'I', 'F'},
      riff({fmt16(), data_chunk(64)}, "RIFX"),
      riff({fmt16(), data_chunk(64)}, "RIFF", "AVI "),
      riff({{"LIST", std::vector<uint8_t>(20, 1)}, data_chunk(64)}),
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    ScratchDir dir;
    test::write_file(dir.file("in.wav"), inputs[i]);
    test::write_file(dir.file("out.mp3"), PRECIOUS);
    const RunResult r = run_velqa({"in.wav", "out.mp3"}, {dir.path()});
    EXPECT_EQ(r.exit_code, 1) << "input " << i;
    EXPECT_EQ(r.out, run_preamble("in.wav", "out.mp3") + "\n UNRECOGNIZED PCM FILE TYPE\n")
        << "input " << i;
    EXPECT_EQ(bytes_of(dir.file("out.mp3")), PRECIOUS) << "input " << i;
  }
}

// WAV files the WAV reader cannot code go to libsndfile: those it reads are
// coded (the format line is still the WAV reader's); those it refuses too
// leave the output untouched, with both verdicts on standard error.
TEST(Failures, UncodableWavFilesGoToTheSecondReader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;  // format chunk
    std::string line;           // expected format line
    bool coded;
  };
  // The format_body arguments follow the WAV layout: tag, channels, rate, bytes per sample frame,
  // bits. For 4 channels of 16 bits that is 4 * 16 / 8 = 8 bytes. The rates 7999 and 48001 lie one
  // step outside 8000 and 48000. With 0 channels the expected line shows 0 bits too, although the
  // chunk says 16.
  const std::vector<Case> cases = {
      {"24-bit", format_body(1, 1, 44100, 3, 24), format_line(1, 24, 44100, 0), true},
      {"4 channels", format_body(1, 4, 44100, 8, 16), format_line(4, 16, 44100, 0), true},
      {"rate 7999", format_body(1, 2, 7999, 4, 16), format_line(2, 16, 7999, 0), true},
      {"rate 48001", format_body(1, 2, 48001, 4, 16), format_line(2, 16, 48001, 0), true},
      {"tag 7 (mu-law)", format_body(7, 1, 8000, 1, 8), format_line(1, 8, 8000, 10), true},
      {"0 channels", format_body(1, 0, 44100, 4, 16), format_line(0, 0, 44100, 0), false},
      {"float 16-bit sized", format_body(3, 2, 44100, 4, 16), format_line(2, 16, 44100, 1), false},
      {"extensible without a sub-format", format_body(0xFFFE, 2, 44100, 4, 16, 24),
       format_line(2, 16, 44100, 1), false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    test::write_file(dir.file("in.wav"), riff({{"fmt ", c.body}, data_chunk(20000)}));
    test::write_file(dir.file("out.mp3"), PRECIOUS);
    const RunResult r = run_velqa({"in.wav", "out.mp3"}, {dir.path()});
    const std::string head = run_preamble("in.wav", "out.mp3") + c.line;
    if (c.coded) {
      EXPECT_EQ(r.exit_code, 0) << c.name << r.out << r.err;
      // Only the start is compared, because progress and summary text follow when a file is coded.
      // A refusal has nothing more to print, so its output is compared whole.
      EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << c.name << r.out;
      // Decoding shows that PRECIOUS was replaced by a real stream; exit status 0 alone would not.
      const test::DecodedStream d = test::decode_mpeg(bytes_of(dir.file("out.mp3")));
      EXPECT_TRUE(d.ok && d.errors == 0 && d.frames > 0) << c.name << d.log;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, head + "\n UNSUPPORTED PCM FILE TYPE\n") << c.name;
    const std::string start = "velqa: 'in.wav': unsupported format: ";
    const std::string sndfile = ", and libsndfile cannot read it (";
    EXPECT_EQ(r.err.substr(0, start.size()), start) << c.name << r.err;
    // The reason inside the parentheses is libsndfile's part, so its wording is left out of the
    // comparison.
    EXPECT_NE(r.err.find(sndfile), std::string::npos) << c.name << r.err;
    EXPECT_EQ(bytes_of(dir.file("out.mp3")), PRECIOUS) << c.name;
  }
}

// Shared by three causes: a path that cannot be created, a write-protected file and an output that
// is the input itself.
const std::string CANNOT_CREATE = "\n CANNOT CREATE OUTPUT FILE\n";

TEST(Failures, OutputThatCannotBeCreated) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  for (const std::string out : {"no/such/folder/out.mp3", "folder", ""}) {
    const RunResult r = run_velqa({"in.wav", out}, {dir.path()});
    EXPECT_EQ(r.exit_code, 1) << out;
    // The format line comes before the message because the input header is read before the output
    // is opened.
    EXPECT_EQ(r.out, run_preamble("in.wav", out) + format_line(2, 16, 44100, 0) + CANNOT_CREATE)
        << out;
  }
}

// Root may write any file, so as root the program runs as "nobody" here.
TEST(Failures, ReadOnlyOutputIsNotOverwritten) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  test::write_file(dir.file("out.mp3"), PRECIOUS);
  ASSERT_EQ(chmod(dir.file("out.mp3").c_str(), 0444), 0);
  RunOptions options{dir.path()};
  if (geteuid() == 0) {
    options.run_as_uid = 65534;
    // The unprivileged user must be able to enter the directory and read the input, or the run
    // would fail earlier with a different message. Mode 0755 still denies that user writing, so
    // out.mp3 cannot be deleted and created anew either.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file("in.wav").c_str(), 0644), 0);
  }
  const RunResult r = run_velqa({"in.wav", "out.mp3"}, options);
  // These codes mean the program could not be started as that user. The check must come before the
  // expectations, which would otherwise report a failure of the program.
  if (r.exit_code == 125 || r.exit_code == 126 || r.exit_code == 127)
    GTEST_SKIP() << "cannot run the program as an unprivileged user here";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            run_preamble("in.wav", "out.mp3") + format_line(2, 16, 44100, 0) + CANNOT_CREATE);
  EXPECT_EQ(bytes_of(dir.file("out.mp3")), PRECIOUS);
}

// Writing over the input would destroy it while it is read: refused
// whatever the spelling of the path, and the input stays as it was.
TEST(Failures, OutputNamingTheInputIsRefused) {
  ScratchDir dir;
  const std::vector<uint8_t> wav = stereo_wav();
  test::write_file(dir.file("in.wav"), wav);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  // The link target is relative and resolves from the link's own directory, so soft.wav leads to
  // in.wav wherever the scratch directory lies.
  ASSERT_EQ(symlink("in.wav", dir.file("soft.wav").c_str()), 0);
  // A hard link is a second name of equal standing: resolving paths still gives two different
  // names, so this pair needs a comparison of the files themselves.
  ASSERT_EQ(link(dir.file("in.wav").c_str(), dir.file("hard.wav").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"in.wav", "in.wav"},           {"in.wav", "./in.wav"}, {"in.wav", "sub/../in.wav"},
      {"in.wav", dir.file("in.wav")}, {"in.wav", "soft.wav"}, {"soft.wav", "in.wav"},
      {"in.wav", "hard.wav"},
  };
  for (const auto& [in, out] : pairs) {
    const RunResult r = run_velqa({in, out}, {dir.path()});
    EXPECT_EQ(r.exit_code, 1) << in << " -> " << out;
    EXPECT_EQ(r.out, run_preamble(in, out) + format_line(2, 16, 44100, 0) + CANNOT_CREATE)
        << in << " -> " << out;
    // The pairs share one directory, so damage done by one pair would make the later ones fail as
    // well; the first failure reported is the one to look at.
    EXPECT_EQ(bytes_of(dir.file("in.wav")), wav) << in << " -> " << out;
  }
}

TEST(Failures, EngineSetUpFailure) {
  // 44000 Hz is not one of the coded rates, so no engine can set it up.
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav());
  // The input is valid at 44100 Hz and its format line still says so; the failure comes from the
  // -A value alone, after the header has been accepted.
  const RunResult r = run_velqa({"in.wav", "out.mp3", "-A44000"}, {dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, run_preamble("in.wav", "out.mp3") + format_line(2, 16, 44100, 0) +
                       "\n DECODER INIT FAIL\n");
}

}  // namespace
}  // namespace velqa::cli_test
