// The conventional command line on a terminal and under Ctrl-C: the
// progress line only where standard error is a terminal, keys are left
// alone, and Ctrl-C ends the stream where it is (exit status 130).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "pty_support.h"
#include "text_pattern.h"

namespace velqa::cli_test {
namespace {

std::vector<uint8_t> stereo_wav(size_t calls) {
  return test::make_wav(test::sine(330, 7000, 44100, calls * 1152, 2), 2, 44100);
}

// Everything the terminal shows until the program ends.
std::string terminal_text(Pty& pty, Child& child, RunResult& result) {
  std::string shown;
  int status = 0;
  for (int waited = 0; waited < 60000; waited += 5) {
    char chunk[4096];
    struct pollfd p {
      pty.master, POLLIN, 0
    };
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = read(pty.master, chunk, sizeof chunk);
      if (n <= 0) break;
      shown.append(chunk, static_cast<size_t>(n));
    }
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(pty.master, chunk, sizeof chunk);
        if (n <= 0) break;
        shown.append(chunk, static_cast<size_t>(n));
      }
      close(child.out_fd);
      result = result_of_ended(child, status, {});
      return shown;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child.pid, SIGKILL);
  waitpid(child.pid, &status, 0);
  close(child.out_fd);
  result = result_of_ended(child, status, {});
  return shown;
}

// Standard error on a terminal: the progress line (percent, position,
// elapsed time, speed, time left) once the run has taken a moment, cleared
// before the summary. A key typed ahead stops nothing and is left for the
// shell.
TEST(ConventionalTerminal, ProgressOnATerminalAndKeysLeftAlone) {
  IgnoreSigpipe ignore_sigpipe;
  Pty pty;
  ASSERT_TRUE(pty.open_pair());
  const tcflag_t before = pty.local_flags();
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
  const std::vector<uint8_t> wav = stereo_wav(400);
  ASSERT_EQ(write(pty.master, "q\n", 2), 2);  // a whole line: readable for the shell
  RunOptions options{dir.path(), Stdin::Terminal, pty.slave};
  options.stderr_to_terminal = true;
  Child child = start_velqa({"--quality", "in.wav", "out.mp3"}, options);
  // The input comes in three parts with pauses, so that the run takes long
  // enough for the progress line.
  std::thread feeder([&] {
    const int writer = open_fifo_writer(dir.file("in.wav"));
    const size_t third = wav.size() / 3;
    for (size_t at = 0; writer >= 0 && at < wav.size(); at += third) {
      const size_t n = std::min(third, wav.size() - at);
      if (write(writer, wav.data() + at, n) != static_cast<ssize_t>(n)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (writer >= 0) close(writer);
  });
  RunResult r;
  const std::string shown = terminal_text(pty, child, r);
  feeder.join();
  EXPECT_EQ(r.exit_code, 0) << shown;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains_match(shown, "\r*#%  #.# of 0:10.4  elapsed #.#  speed #x  left #.#"))
      << shown;
  // Cleared, then the summary (the terminal turns each newline into CR LF).
  const size_t summary = shown.find("\rvelqa: 'out.mp3': 0:10.4 of audio in ");
  ASSERT_NE(summary, std::string::npos) << shown;
  const size_t cleared = shown.rfind('\r', summary - 1);
  ASSERT_NE(cleared, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(cleared + 1, summary - cleared - 1).find_first_not_of(' '),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.substr(shown.size() - 2), "\r\n") << shown;
  EXPECT_EQ(shown.find('\n', summary), shown.size() - 1) << shown;
  EXPECT_TRUE(pty.input_pending(0)) << "the key was taken from the shell";
  EXPECT_EQ(pty.local_flags(), before) << "the terminal was changed";
  const test::DecodedStream decoded = test::decode_mpeg(bytes_of(dir.file("out.mp3")));
  EXPECT_TRUE(decoded.ok) << decoded.log;
  EXPECT_GE(decoded.samples_per_channel(), 400u * 1152);
}

// Ctrl-C while the input is awaited: the stream so far is finished as a
// valid stream, standard error says how much it holds, exit status 130.
TEST(ConventionalTerminal, CtrlCEndsAValidStream) {
  IgnoreSigpipe ignore_sigpipe;
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
  constexpr size_t CALLS = 400;
  const std::vector<uint8_t> wav = stereo_wav(CALLS);
  Child child = start_velqa({"--quality", "in.wav", "out.mp3"}, {dir.path()});
  const int writer = open_fifo_writer(dir.file("in.wav"));
  ASSERT_GE(writer, 0);
  const size_t first_part = 44 + 200 * 4608;
  ASSERT_EQ(write(writer, wav.data(), first_part), static_cast<ssize_t>(first_part));
  // Coding has begun once the first block of the stream is written.
  struct stat st {};
  for (int tries = 0;
       tries < 2000 && (stat(dir.file("out.mp3").c_str(), &st) != 0 || st.st_size == 0); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(st.st_size, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // now it waits for more input
  kill(child.pid, SIGINT);
  bool ended = false;
  const RunResult r = finish_within(child, 20, ended);
  close(writer);
  EXPECT_TRUE(ended);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(matches(r.err,
                      "velqa: interrupted at #.# of 0:10.4; 'out.mp3' holds the first #.#\n"
                      "velqa: 'out.mp3': #.# of audio in # frames, *\n"))
      << r.err;
  // The three times agree: where it stopped, what the file holds, the summary.
  const auto time_after = [&](const std::string& lead) {
    const size_t at = r.err.find(lead);
    if (at == std::string::npos) return std::string();
    const size_t start = at + lead.size();
    return r.err.substr(start, r.err.find_first_of(" \n", start) - start);
  };
  EXPECT_EQ(time_after("interrupted at "), time_after("holds the first "));
  EXPECT_EQ(time_after("interrupted at "), time_after("'out.mp3': "));
  const std::vector<uint8_t> stream = bytes_of(dir.file("out.mp3"));
  const test::DecodedStream decoded = test::decode_mpeg(stream);
  EXPECT_TRUE(decoded.ok) << decoded.log;
  EXPECT_EQ(decoded.errors, 0);
  // It holds what was coded, at least the first four seconds sent.
  EXPECT_GE(decoded.samples_per_channel(), 4u * 44100);
  EXPECT_LT(decoded.samples_per_channel(), CALLS * 1152);
}

}  // namespace
}  // namespace velqa::cli_test

namespace velqa::cli_test {
namespace {

// A stream is never written onto a terminal: "-" as the output while
// standard output is one is refused (exit status 2), and nothing appears.
TEST(ConventionalTerminal, NoStreamOntoATerminal) {
  Pty pty;
  ASSERT_TRUE(pty.open_pair());
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_wav(10));
  RunOptions options{dir.path(), Stdin::Terminal, pty.slave};
  options.program = "/bin/sh";
  Child child = start_velqa(
      {"-c", "exec " + velqa_shell_command() + " --quality in.wav - >/dev/tty"}, options);
  RunResult r;
  const std::string shown = terminal_text(pty, child, r);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "velqa: standard output is a terminal: redirect it or name an output file\n");
  EXPECT_EQ(shown, "");
}

}  // namespace
}  // namespace velqa::cli_test
