// The stop key on a real terminal: the program runs with a pseudo-terminal
// as its controlling terminal and standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "pty_support.h"

namespace velqa::cli_test {
namespace {

constexpr tcflag_t KEY_FLAGS = ICANON | ECHO;

// "m:ss.t" of `samples` at `rate`, tenths cut.
std::string tenths_clock(long samples, long rate) {
  const long tenths = samples * 10 / rate;
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
  return text;
}

TEST(Terminal, RawDuringTheRunAndRestoredOnSigterm) {
  Pty pty;
  ASSERT_TRUE(pty.open_pair());
  const tcflag_t before = pty.local_flags();
  ASSERT_EQ(before & KEY_FLAGS, KEY_FLAGS);
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
  Child child = start_velqa({"in.wav", "out.mp3"}, {dir.path(), Stdin::Terminal, pty.slave});
  // The program now waits for the header on the FIFO, terminal set up.
  const int writer = open_fifo_writer(dir.file("in.wav"));
  ASSERT_GE(writer, 0);
  EXPECT_EQ(pty.local_flags() & KEY_FLAGS, 0u);
  kill(child.pid, SIGTERM);
  const RunResult r = finish(child);
  close(writer);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(pty.local_flags(), before);
}

TEST(Terminal, RestoredAfterAFailure) {
  Pty pty;
  ASSERT_TRUE(pty.open_pair());
  const tcflag_t before = pty.local_flags();
  ScratchDir dir;
  const RunResult r =
      run_velqa({"absent.wav", "out.mp3"}, {dir.path(), Stdin::Terminal, pty.slave});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, run_preamble("absent.wav", "out.mp3") + "\n CANNOT_OPEN_INPUT_FILE\n");
  EXPECT_EQ(pty.local_flags(), before);
}

// A key stops the run after the current call; the output so far is
// written, the terminal restored and the key swallowed.
TEST(Terminal, KeyStopsTheRun) {
  IgnoreSigpipe ignore_sigpipe;
  Pty pty;
  ASSERT_TRUE(pty.open_pair());
  const tcflag_t before = pty.local_flags();
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
  constexpr size_t CALLS = 40;
  const std::vector<uint8_t> wav =
      test::make_wav(test::sine(330, 7000, 44100, CALLS * 1152, 2), 2, 44100);
  const size_t first_part = 44 + 20 * 4608;

  Child child = start_velqa({"in.wav", "out.mp3"}, {dir.path(), Stdin::Terminal, pty.slave});
  const int writer = open_fifo_writer(dir.file("in.wav"));
  ASSERT_GE(writer, 0);
  // The program gets half of the audio, then waits for the rest, which is
  // only sent after the key.
  std::promise<void> go;
  std::thread feeder([&, released = go.get_future()]() mutable {
    if (write(writer, wav.data(), first_part) == static_cast<ssize_t>(first_part)) {
      released.wait();
      (void)!write(writer, wav.data() + first_part, wav.size() - first_part);
    }
    close(writer);
  });

  std::string seen;
  const bool running = read_until(child.out_fd, "\r frames      1 ", seen, 60000);
  if (running) {
    ASSERT_EQ(write(pty.master, "k", 1), 1);
    // The key has reached the terminal's queue, or the program, still coding
    // the first half, has already taken it and stopped.
    bool reached = false;
    for (int tries = 0; tries < 500 && !reached; ++tries)
      reached = pty.input_pending(0) || read_until(child.out_fd, "\n frames ", seen, 10);
    EXPECT_TRUE(reached);
  }
  go.set_value();
  const RunResult r = finish(child, seen);
  feeder.join();
  EXPECT_EQ(pty.local_flags(), before);
  ASSERT_FALSE(engine_unavailable(r)) << "the Layer coder refused the stream";
  ASSERT_TRUE(running) << r.out;

  EXPECT_EQ(r.exit_code, 0);
  const size_t summary = r.out.rfind("\n frames ");
  ASSERT_NE(summary, std::string::npos);
  const long frames = std::stol(r.out.substr(summary + 9));
  EXPECT_GE(frames, 1);
  EXPECT_LT(frames, static_cast<long>(CALLS));
  EXPECT_FALSE(pty.input_pending(0)) << "the key was left for the shell";
  // Standard error says where it stopped and what the stream holds.
  const std::string at = tenths_clock(frames * 1152, 44100);
  EXPECT_EQ(r.err, "velqa: stopped by a key at " + at + " of " +
                       tenths_clock(static_cast<long>(CALLS) * 1152, 44100) +
                       "; the stream holds the first " + at + "\n");
  const test::DecodedStream decoded = test::decode_mpeg(bytes_of(dir.file("out.mp3")));
  EXPECT_TRUE(decoded.ok) << decoded.log;
  EXPECT_EQ(decoded.errors, 0);
  EXPECT_GE(decoded.samples_per_channel(), static_cast<size_t>(frames) * 1152);
}

// What is no key: a key typed before the encode starts (typed ahead, say,
// in a loop of runs), the end-of-file character (Ctrl-D, also what a
// program such as script sends when its input ends) and a hang-up of the
// terminal (under nohup). Each run codes all of its input.
TEST(Terminal, NoKeyDoesNotStopTheRun) {
  IgnoreSigpipe ignore_sigpipe;
  enum class What { kTypedAhead, kEndOfFile, kHangUp };
  for (const What what : {What::kTypedAhead, What::kEndOfFile, What::kHangUp}) {
    const char* name = what == What::kTypedAhead  ? "typed ahead"
                       : what == What::kEndOfFile ? "end of file"
                                                  : "hang-up";
    Pty pty;
    ASSERT_TRUE(pty.open_pair());
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
    constexpr size_t CALLS = 40;
    const std::vector<uint8_t> wav =
        test::make_wav(test::sine(330, 7000, 44100, CALLS * 1152, 2), 2, 44100);
    const size_t first_part = 44 + 20 * 4608;
    if (what == What::kTypedAhead) {
      ASSERT_EQ(write(pty.master, "q\n", 2), 2);
    }
    RunOptions options{dir.path(), Stdin::Terminal, pty.slave};
    options.ignore_sighup = true;
    Child child = start_velqa({"in.wav", "out.mp3"}, options);
    const int writer = open_fifo_writer(dir.file("in.wav"));
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, wav.data(), first_part), static_cast<ssize_t>(first_part));
    std::string seen;
    EXPECT_TRUE(read_until(child.out_fd, "\r frames      1 ", seen, 20000)) << name << seen;
    if (what == What::kEndOfFile) {
      struct termios t {};
      tcgetattr(pty.slave, &t);
      ASSERT_EQ(t.c_lflag & ICANON, 0u) << name;  // velqa's settings: ^D is a byte
      const char end_of_file = static_cast<char>(CEOF);
      ASSERT_EQ(write(pty.master, &end_of_file, 1), 1);
    }
    if (what == What::kHangUp) {
      close(pty.master);
      pty.master = -1;
    }
    (void)!write(writer, wav.data() + first_part, wav.size() - first_part);
    close(writer);
    const RunResult r = finish(child, seen);
    EXPECT_EQ(r.signal, 0) << name;
    EXPECT_EQ(r.exit_code, 0) << name;
    const size_t summary = r.out.rfind("\n frames ");
    ASSERT_NE(summary, std::string::npos) << name;
    EXPECT_EQ(std::stol(r.out.substr(summary + 9)), static_cast<long>(CALLS)) << name << r.out;
    EXPECT_EQ(r.err, "") << name;
    if (what != What::kHangUp) {
      EXPECT_FALSE(pty.input_pending(0)) << name << ": left for the shell";
    }
  }
}

// Every signal that ends the program puts the terminal back first.
TEST(Terminal, RestoredOnEverySignalThatEndsTheProgram) {
  for (const int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGHUP}) {
    Pty pty;
    ASSERT_TRUE(pty.open_pair());
    const tcflag_t before = pty.local_flags();
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
    Child child = start_velqa({"in.wav", "out.mp3"}, {dir.path(), Stdin::Terminal, pty.slave});
    const int writer = open_fifo_writer(dir.file("in.wav"));  // the terminal is set up now
    ASSERT_GE(writer, 0);
    EXPECT_EQ(pty.local_flags() & KEY_FLAGS, 0u) << strsignal(sig);
    kill(child.pid, sig);
    const RunResult r = finish(child);
    close(writer);
    EXPECT_EQ(r.signal, sig) << strsignal(sig);
    EXPECT_EQ(pty.local_flags(), before) << strsignal(sig);
  }
}

// A file-size limit (ulimit -f) is a write error like a full disk: the
// message, exit status 1 and the terminal put back.
TEST(Terminal, FileSizeLimitIsAWriteError) {
  Pty pty;
  ASSERT_TRUE(pty.open_pair());
  const tcflag_t before = pty.local_flags();
  ScratchDir dir;
  test::write_file(dir.file("in.wav"),
                   test::make_wav(test::sine(330, 7000, 44100, 200 * 1152, 2), 2, 44100));
  RunOptions options{dir.path(), Stdin::Terminal, pty.slave};
  options.file_size_limit = 16384;
  const RunResult r = run_velqa({"in.wav", "out.mp3"}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\n FILE WRITE ERROR"), std::string::npos) << r.out;
  EXPECT_EQ(pty.local_flags(), before);
  EXPECT_LE(bytes_of(dir.file("out.mp3")).size(), 16384u);
}

// Job control through a real shell: bash with job control on the
// pseudo-terminal runs velqa as a job; the test plays the user at the keys.
// (bash is part of every system this builds on; its notices go to the
// terminal, velqa's console to the test.)
class JobControl : public ::testing::Test {
 protected:
  static constexpr size_t CALLS = 40;
  static constexpr size_t FIRST_PART = 44 + 20 * 4608;

  void SetUp() override {
    ASSERT_TRUE(pty_.open_pair());
    before_ = pty_.local_flags();
    ASSERT_EQ(before_ & KEY_FLAGS, KEY_FLAGS);
    ASSERT_EQ(mkfifo(dir_.file("in.wav").c_str(), 0600), 0);
    wav_ = test::make_wav(test::sine(330, 7000, 44100, CALLS * 1152, 2), 2, 44100);
  }
  void TearDown() override {
    if (writer_ >= 0) close(writer_);
    if (shell_.pid > 0 && !finished_) {
      kill(-shell_.pid, SIGKILL);  // the shell's own group
      const pid_t job = tcgetpgrp(pty_.master);
      if (job > 0 && job != shell_.pid) kill(-job, SIGKILL);
      finish(shell_);
    }
  }

  // Starts bash with job control running `script` (velqa stands for the
  // program), and sends the first half of the audio once velqa reads it.
  void start(const std::string& script) {
    RunOptions options{dir_.path(), Stdin::Terminal, pty_.slave};
    options.program = "/bin/bash";
    options.stderr_to_terminal = true;
    std::string text = "set -m\n" + script;
    const std::string binary = velqa_shell_command();
    for (size_t at = text.find("velqa "); at != std::string::npos;
         at = text.find("velqa ", at + binary.size()))
      text.replace(at, 5, binary);
    shell_ = start_velqa({"-c", text}, options);
    writer_ = open_fifo_writer(dir_.file("in.wav"));
    ASSERT_GE(writer_, 0);
    ASSERT_EQ(write(writer_, wav_.data(), FIRST_PART), static_cast<ssize_t>(FIRST_PART));
    sent_ = FIRST_PART;
  }
  // Sends `bytes` more of the audio behind what was sent.
  void send_more(size_t bytes) {
    ASSERT_LE(sent_ + bytes, wav_.size());
    ASSERT_EQ(write(writer_, wav_.data() + sent_, bytes), static_cast<ssize_t>(bytes));
    sent_ += bytes;
  }
  void send_rest() {
    (void)!write(writer_, wav_.data() + sent_, wav_.size() - sent_);
    sent_ = wav_.size();
    close(writer_);
    writer_ = -1;
  }
  // Lets the shell go on from `read -r line < go`.
  void release_shell() {
    const int go = open(dir_.file("go").c_str(), O_WRONLY);
    ASSERT_GE(go, 0);
    ASSERT_EQ(write(go, "\n", 1), 1);
    close(go);
  }
  // Waits until a job other than the shell holds the terminal (fg has run).
  bool job_in_foreground_within(int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      const pid_t group = tcgetpgrp(pty_.master);
      if (group > 0 && group != shell_.pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // velqa has been made the foreground job by a shell's fg while it runs,
  // which sends it no signal: once it codes again it takes the terminal, a
  // key then stops it, and the key never reaches the shell.
  void expect_key_stops_after_fg() {
    ASSERT_TRUE(job_in_foreground_within(5000)) << seen_;
    send_more(10 * 4608);  // enough to complete the read it waits in, and code
    EXPECT_TRUE(terminal_raw_within(true, 5000)) << "fg: the terminal was not taken";
    press("k");
    send_rest();
    const bool ended = see("<status ");
    see("\n", 2000);
    EXPECT_TRUE(ended) << seen_;
    const RunResult r = end();
    EXPECT_NE(r.out.find("<status 0>"), std::string::npos) << r.out << r.err;
    const long frames = summary_frames(r.out);
    EXPECT_GE(frames, 1);
    EXPECT_LT(frames, static_cast<long>(CALLS)) << "the key did not stop the run";
    EXPECT_FALSE(pty_.input_pending(0)) << "the key was left for the shell";
    EXPECT_EQ(pty_.local_flags(), before_);
  }
  void press(const char* keys) {
    ASSERT_EQ(write(pty_.master, keys, strlen(keys)), static_cast<ssize_t>(strlen(keys)));
  }
  bool see(const std::string& marker, int timeout_ms = 20000) {
    return read_until(shell_.out_fd, marker, seen_, timeout_ms);
  }
  // Waits up to `timeout_ms` for the key settings of velqa (raw: true) or
  // the normal ones (false).
  bool terminal_raw_within(bool raw, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      if (((pty_.local_flags() & KEY_FLAGS) == 0) == raw) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  RunResult end() {
    finished_ = true;
    return finish(shell_, seen_);
  }
  // velqa's summary frame count in the output, -1 when missing.
  static long summary_frames(const std::string& out) {
    const size_t at = out.rfind("\n frames ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 9));
  }

  Pty pty_;
  tcflag_t before_ = 0;
  ScratchDir dir_;
  std::vector<uint8_t> wav_;
  Child shell_;
  int writer_ = -1;
  size_t sent_ = 0;
  std::string seen_;
  bool finished_ = false;
};

// Ctrl-Z, bg, then the user types a command for the shell: velqa in the
// background neither takes those keys as the stop key nor stops on the
// terminal; it codes everything, leaves the line for the shell and the
// terminal as the shell has it.
TEST_F(JobControl, BackgroundJobLeavesKeysAndTerminalAlone) {
  IgnoreSigpipe ignore_sigpipe;
  // wait by process id: bash keeps the status even if the job ended first.
  start(
      "velqa in.wav out.mp3\necho \"<stopped $?>\"\nbg\npid=$(jobs -p %1)\n"
      "echo \"<background>\"\nwait $pid\necho \"<status $?>\"\n");
  ASSERT_TRUE(see("\r frames      1 ")) << seen_;
  EXPECT_TRUE(terminal_raw_within(true, 2000));
  press("\x1a");  // Ctrl-Z
  ASSERT_TRUE(see("<background>")) << seen_;
  EXPECT_TRUE(terminal_raw_within(false, 2000));
  press("echo typed\n");
  EXPECT_TRUE(pty_.input_pending(2000));
  send_rest();
  const bool ended = see("<status ");
  see("\n", 2000);
  EXPECT_TRUE(ended) << seen_;
  const RunResult r = end();
  EXPECT_NE(r.out.find("<stopped 148>"), std::string::npos) << r.out;
  const size_t status = r.out.find("<status ");
  EXPECT_EQ(r.out.substr(status == std::string::npos ? r.out.size() : status, 11), "<status 0>\n")
      << r.out;
  EXPECT_EQ(summary_frames(r.out), static_cast<long>(CALLS)) << r.out;
  EXPECT_TRUE(pty_.input_pending(0)) << "the typed line was eaten";
  EXPECT_EQ(pty_.local_flags(), before_);
  const test::DecodedStream decoded = test::decode_mpeg(bytes_of(dir_.file("out.mp3")));
  EXPECT_TRUE(decoded.ok) << decoded.log;
  EXPECT_EQ(decoded.errors, 0);
}

// Ctrl-Z gives the terminal back; fg takes it again, and the stop key works.
TEST_F(JobControl, StopKeyWorksAgainAfterFg) {
  IgnoreSigpipe ignore_sigpipe;
  ASSERT_EQ(mkfifo(dir_.file("go").c_str(), 0600), 0);
  // The shell waits on the FIFO "go" before fg, so the stopped state can be seen.
  start(
      "velqa in.wav out.mp3\necho \"<stopped $?>\"\nread -r line < go\nfg\n"
      "echo \"<status $?>\"\n");
  ASSERT_TRUE(see("\r frames      1 ")) << seen_;
  EXPECT_TRUE(terminal_raw_within(true, 2000));
  press("\x1a");
  ASSERT_TRUE(see("<stopped 148>")) << seen_;
  EXPECT_TRUE(terminal_raw_within(false, 2000));
  release_shell();
  EXPECT_TRUE(terminal_raw_within(true, 5000)) << "fg: the terminal was not taken again";
  press("k");
  send_rest();
  const bool ended = see("<status ");
  see("\n", 2000);
  EXPECT_TRUE(ended) << seen_;
  const RunResult r = end();
  EXPECT_NE(r.out.find("<status 0>"), std::string::npos) << r.out << r.err;
  const long frames = summary_frames(r.out);
  EXPECT_GE(frames, 1);
  EXPECT_LT(frames, static_cast<long>(CALLS)) << "the key did not stop the run";
  EXPECT_FALSE(pty_.input_pending(0)) << "the key was left for the shell";
  EXPECT_EQ(pty_.local_flags(), before_);
}

// Started in the background with &, then brought to the foreground by fg.
TEST_F(JobControl, StopKeyWorksAfterAmpersandThenFg) {
  IgnoreSigpipe ignore_sigpipe;
  ASSERT_EQ(mkfifo(dir_.file("go").c_str(), 0600), 0);
  start(
      "velqa in.wav out.mp3 &\necho \"<background>\"\nread -r line < go\nfg\n"
      "echo \"<status $?>\"\n");
  ASSERT_TRUE(see("<background>")) << seen_;
  ASSERT_TRUE(see("\r frames      1 ")) << seen_;
  EXPECT_TRUE(terminal_raw_within(false, 0)) << "taken from the background";
  release_shell();
  expect_key_stops_after_fg();
}

// Ctrl-Z, bg, then fg: the job is running when fg comes.
TEST_F(JobControl, StopKeyWorksAfterBgThenFg) {
  IgnoreSigpipe ignore_sigpipe;
  ASSERT_EQ(mkfifo(dir_.file("go").c_str(), 0600), 0);
  start(
      "velqa in.wav out.mp3\necho \"<stopped $?>\"\nbg\necho \"<background>\"\n"
      "read -r line < go\nfg\necho \"<status $?>\"\n");
  ASSERT_TRUE(see("\r frames      1 ")) << seen_;
  EXPECT_TRUE(terminal_raw_within(true, 2000));
  press("\x1a");
  ASSERT_TRUE(see("<background>")) << seen_;
  EXPECT_TRUE(terminal_raw_within(false, 2000));
  release_shell();
  expect_key_stops_after_fg();
}

// Some shells put a stopped job's own terminal settings back on fg (here:
// velqa's, without echo). The settings velqa restores at the end are still
// the ones it found first. The stop and continue are sent by hand (velqa
// leads its own session here, so the stop itself is void; the terminal is
// given back and taken again all the same).
TEST(Terminal, SettingsFoundFirstAreRestoredAfterStopAndContinue) {
  Pty pty;
  ASSERT_TRUE(pty.open_pair());
  const tcflag_t before = pty.local_flags();
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
  Child child = start_velqa({"in.wav", "out.mp3"}, {dir.path(), Stdin::Terminal, pty.slave});
  const int writer = open_fifo_writer(dir.file("in.wav"));  // the terminal is set up now
  ASSERT_GE(writer, 0);
  struct termios job_settings {};
  ASSERT_EQ(tcgetattr(pty.slave, &job_settings), 0);
  EXPECT_EQ(job_settings.c_lflag & KEY_FLAGS, 0u);
  kill(child.pid, SIGTSTP);
  bool given_back = false;
  for (int tries = 0; tries < 500 && !given_back; ++tries) {
    given_back = (pty.local_flags() & KEY_FLAGS) == KEY_FLAGS;
    if (!given_back) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(given_back) << "the stop did not give the terminal back";
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &job_settings), 0);  // as such a shell does on fg
  kill(child.pid, SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  close(writer);  // an empty input: the run fails at once and cleans up
  const RunResult r = finish(child);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(pty.local_flags(), before);
}

}  // namespace
}  // namespace velqa::cli_test
