// Where the stream goes: pipes and FIFOs (opened for writing only, so the
// program sees its reader leave), standard output (the console then moves
// to standard error), write-only files and dangling symbolic links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"

namespace velqa::cli_test {
namespace {

// About 10 seconds of stereo: far more stream than a pipe holds.
std::vector<uint8_t> long_wav() {
  return test::make_wav(test::sine(440, 8000, 44100, 400 * 1152, 2), 2, 44100);
}

// A FIFO whose reader quits after 100 bytes: the program must not block
// (it held a read end of its own); the next write ends it with SIGPIPE.
TEST(OutputTarget, FifoWhoseReaderQuits) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), long_wav());
  ASSERT_EQ(mkfifo(dir.file("out.mp3").c_str(), 0600), 0);
  Child child = start_velqa({"in.wav", "out.mp3"}, {dir.path()});
  std::vector<uint8_t> head(100);
  size_t got = 0;
  {
    const int reader = open(dir.file("out.mp3").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    while (got < head.size()) {
      const ssize_t n = read(reader, head.data() + got, head.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(reader);
  }
  bool ended = false;
  const RunResult r = finish_within(child, 20, ended);
  EXPECT_TRUE(ended) << "still writing into a FIFO nobody reads";
  EXPECT_EQ(r.signal, SIGPIPE);
  ASSERT_EQ(got, head.size());
  test::FrameHeader h;
  EXPECT_TRUE(test::parse_frame_header(head.data(), h));
}

// velqa in.wav /dev/stdout | head -c100: ends once head has quit.
TEST(OutputTarget, StandardOutputIntoHead) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), long_wav());
  Child child = start_velqa({"in.wav", "/dev/stdout"}, {dir.path()});
  std::vector<uint8_t> head(100);
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = read(child.out_fd, head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(child.out_fd);
  int status = 0;
  EXPECT_TRUE(ended_within(child.pid, 20, status)) << "still writing into a closed pipe";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
  unlink(child.err_path.c_str());
  ASSERT_EQ(got, head.size());
  test::FrameHeader h;
  EXPECT_TRUE(test::parse_frame_header(head.data(), h)) << "no sync word at byte 0";
}

// velqa in.wav /dev/stdout | cat > o.mp3: the stream alone on standard
// output, the same bytes as written to a file; the console lines, exactly
// as a run to a file prints them, on standard error.
TEST(OutputTarget, StandardOutputCarriesTheStreamAlone) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"),
                   test::make_wav(test::sine(440, 8000, 44100, 40 * 1152, 2), 2, 44100));
  const RunResult to_file = run_velqa({"in.wav", "o.mp3"}, {dir.path()});
  ASSERT_EQ(to_file.exit_code, 0) << to_file.out;
  const RunResult piped = run_velqa({"in.wav", "/dev/stdout"}, {dir.path()});
  EXPECT_EQ(piped.exit_code, 0);
  const std::vector<uint8_t> stream(piped.out.begin(), piped.out.end());
  EXPECT_EQ(stream, bytes_of(dir.file("o.mp3")));
  std::string expected_console = to_file.out;
  const std::string out_line = "\nMPEG ouput file: o.mp3";
  expected_console.replace(expected_console.find(out_line), out_line.size(),
                           "\nMPEG ouput file: /dev/stdout");
  EXPECT_EQ(piped.err, expected_console);
  EXPECT_EQ(to_file.err, "");
}

// Standard output redirected to the output file itself (velqa in o.mp3 >
// o.mp3) is the same case: the stream stays clean.
TEST(OutputTarget, StandardOutputRedirectedToTheOutputFile) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"),
                   test::make_wav(test::sine(440, 8000, 44100, 40 * 1152, 2), 2, 44100));
  const std::string command = "cd '" + dir.path() + "' && " + velqa_shell_command() +
                              " in.wav o.mp3 > o.mp3 2> console.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const test::DecodedStream decoded = test::decode_mpeg(bytes_of(dir.file("o.mp3")));
  EXPECT_TRUE(decoded.ok) << decoded.log;
  EXPECT_EQ(decoded.errors, 0);
  const std::vector<uint8_t> stream = bytes_of(dir.file("o.mp3"));
  ASSERT_GE(stream.size(), 4u);
  test::FrameHeader h;
  EXPECT_TRUE(test::parse_frame_header(stream.data(), h));
  const std::vector<uint8_t> console = bytes_of(dir.file("console.txt"));
  EXPECT_NE(std::string(console.begin(), console.end()).find("\n frames     40 "),
            std::string::npos);
}

// An existing output file that may be written but not read is written.
// Root may read any file, so as root the program runs as "nobody" here.
TEST(OutputTarget, WriteOnlyExistingFile) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"),
                   test::make_wav(test::sine(440, 8000, 44100, 40 * 1152, 2), 2, 44100));
  test::write_file(dir.file("out.mp3"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(dir.file("out.mp3").c_str(), 0200), 0);
  RunOptions options{dir.path()};
  if (geteuid() == 0) {
    options.run_as_uid = 65534;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file("in.wav").c_str(), 0644), 0);
    ASSERT_EQ(chown(dir.file("out.mp3").c_str(), 65534, 65534), 0);
  }
  const RunResult r = run_velqa({"in.wav", "out.mp3"}, options);
  ASSERT_NE(r.exit_code, 125) << "cannot run the program as an unprivileged user here";
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(chmod(dir.file("out.mp3").c_str(), 0600), 0);
  const test::DecodedStream decoded = test::decode_mpeg(bytes_of(dir.file("out.mp3")));
  EXPECT_TRUE(decoded.ok) << decoded.log;
  EXPECT_EQ(decoded.errors, 0);
}

// A dangling symbolic link as output creates its target (also through a
// chain of links and a relative target); a refused stream takes the new
// file back and leaves the link as it was.
TEST(OutputTarget, DanglingSymbolicLinkCreatesItsTarget) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int exit_code;
    bool target_made;
  };
  const Case cases[] = {
      {"coded", {}, 0, true},
      {"refused by the engine", {"-A44000"}, 1, false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    test::write_file(dir.file("in.wav"),
                     test::make_wav(test::sine(440, 8000, 44100, 40 * 1152, 2), 2, 44100));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("sub/link2", dir.file("out.mp3").c_str()), 0);
    ASSERT_EQ(symlink("real.mp3", dir.file("sub/link2").c_str()), 0);  // relative to sub/
    std::vector<std::string> args = {"in.wav", "out.mp3"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run_velqa(args, {dir.path()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << r.out;
    EXPECT_EQ(file_exists(dir.file("sub/real.mp3")), c.target_made) << c.name;
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("out.mp3").c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
    if (c.target_made) {
      const test::DecodedStream decoded = test::decode_mpeg(bytes_of(dir.file("sub/real.mp3")));
      EXPECT_TRUE(decoded.ok) << c.name << decoded.log;
    }
  }
}

// The refusal to write over the input holds through links of every kind.
TEST(OutputTarget, InputThroughALinkIsStillRefused) {
  ScratchDir dir;
  const std::vector<uint8_t> wav =
      test::make_wav(test::sine(440, 8000, 44100, 10 * 1152, 2), 2, 44100);
  test::write_file(dir.file("in.wav"), wav);
  ASSERT_EQ(symlink("in.wav", dir.file("link.mp3").c_str()), 0);
  ASSERT_EQ(symlink("link.mp3", dir.file("chain.mp3").c_str()), 0);
  for (const char* out : {"link.mp3", "chain.mp3", "./in.wav"}) {
    const RunResult r = run_velqa({"in.wav", out}, {dir.path()});
    EXPECT_EQ(r.exit_code, 1) << out;
    EXPECT_NE(r.out.find("\n CANNOT CREATE OUTPUT FILE"), std::string::npos) << out;
    EXPECT_EQ(bytes_of(dir.file("in.wav")), wav) << out;
  }
}

}  // namespace
}  // namespace velqa::cli_test
