// A pseudo-terminal for the program's standard input (and error), and the
// helpers the terminal tests share.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace velqa::cli_test {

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
    struct pollfd p {
      slave, POLLIN, 0
    };
    return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
  }
};

// Opens the FIFO for writing once the program has opened it for reading.
inline int open_fifo_writer(const std::string& path) {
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
inline bool read_until(int fd, const std::string& marker, std::string& seen, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (seen.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      fd, POLLIN, 0
    };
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

}  // namespace velqa::cli_test
