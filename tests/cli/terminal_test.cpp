// The stop key on a real terminal: the program runs with a pseudo-terminal
// as its controlling terminal and standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"

namespace velqa::cli_test {
namespace {

struct Pty {
  int master = -1;
  int slave = -1;  // kept open here too, to look at its settings and queue

  bool open_pair() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char* name = ptsname(master);
    if (!name) return false;
    slave = open(name, O_RDWR | O_NOCTTY);
    return slave >= 0;
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  tcflag_t local_flags() const {
    struct termios t {};
    tcgetattr(slave, &t);
    return t.c_lflag;
  }
  bool input_pending(int timeout_ms) const {
    struct pollfd p {slave, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
  }
};

// Opens the FIFO for writing once the program has opened it for reading.
int open_fifo_writer(const std::string& path) {
  for (int tries = 0; tries < 2000; ++tries) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, 0);  // blocking writes from here on
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Reads the program's output until `marker` shows up or the output ends.
bool read_until(int fd, const std::string& marker, std::string& seen, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (seen.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[1024];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    seen.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

class IgnoreSigpipe {
 public:
  IgnoreSigpipe() { previous_ = signal(SIGPIPE, SIG_IGN); }
  ~IgnoreSigpipe() { signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int);
};

constexpr tcflag_t KEY_FLAGS = ICANON | ECHO;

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
    EXPECT_TRUE(pty.input_pending(5000));  // the key has reached the terminal's queue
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
  const test::DecodedStream decoded = test::decode_mpeg(bytes_of(dir.file("out.mp3")));
  EXPECT_TRUE(decoded.ok) << decoded.log;
  EXPECT_EQ(decoded.errors, 0);
}

}  // namespace
}  // namespace velqa::cli_test
