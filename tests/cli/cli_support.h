// Runs the built velqa program as a child process in a scratch directory,
// with a chosen standard input, and collects its console output.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frontend/console_text.h"
#include "support/mpeg_decode.h"

namespace velqa::cli_test {

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/velqa_cli_XXXXXX";
    const char* made = mkdtemp(name);
    path_ = made ? made : "";
  }
  ~ScratchDir() {
    if (!path_.empty())
      std::system(("chmod -R u+w '" + path_ + "'; rm -rf '" + path_ + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The program under test: the build's velqa, or the one VELQA_TEST_BINARY
// names (to run these tests against another build).
inline std::string velqa_binary() {
  const char* other = std::getenv("VELQA_TEST_BINARY");
  return other && *other ? other : VELQA_BINARY;
}

// The program as a shell command word: quoted, and behind the emulator in a
// cross build (a shell cannot start a target program itself).
inline std::string velqa_shell_command() {
  std::string command = "'" + velqa_binary() + "'";
#ifdef VELQA_EMULATOR
  command = std::string("'") + VELQA_EMULATOR + "' " + command;
#endif
  return command;
}

enum class Stdin {
  DevNull,       // redirected from /dev/null
  Closed,        // descriptor 0 closed
  PipeWithKeys,  // a pipe that already holds "q\n x" and stays open during the run
  Terminal,      // RunOptions::terminal_fd, made the controlling terminal of a new session
  Bytes,         // a pipe fed with RunOptions::stdin_bytes, then closed
};

struct RunOptions {
  std::string cwd;
  Stdin input = Stdin::DevNull;
  int terminal_fd = -1;
  std::vector<uint8_t> stdin_bytes = {};
  int run_as_uid = -1;        // when root: the user (and group of the same number) to run as
  long file_size_limit = -1;  // bytes: RLIMIT_FSIZE of the program, when not negative
  std::string program = velqa_binary();  // what runs (a shell for job-control tests)
  bool stderr_to_terminal = false;       // Stdin::Terminal: standard error is the terminal too
  bool ignore_sighup = false;            // as under nohup
};

struct RunResult {
  int exit_code = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it
  std::string out;     // standard output
  std::string err;     // standard error
};

inline std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// A started program. Its standard output is `out_fd`, read by the caller.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int key_fd = -1;  // write end of the PipeWithKeys input
  std::string err_path;
};

// Runs in the forked child: only async-signal-safe calls, everything
// allocated beforehand.
[[noreturn]] inline void exec_child(char* const* argv, const RunOptions& options, int out_fd,
                                    int key_read_fd, const char* err_path) {
  if (chdir(options.cwd.c_str()) != 0) _exit(126);
  switch (options.input) {
    case Stdin::DevNull:
      dup2(open("/dev/null", O_RDONLY), 0);
      break;
    case Stdin::Closed:
      close(0);
      break;
    case Stdin::PipeWithKeys:
    case Stdin::Bytes:
      dup2(key_read_fd, 0);
      break;
    case Stdin::Terminal:
      setsid();
      dup2(options.terminal_fd, 0);
      ioctl(0, TIOCSCTTY, 0);
      break;
  }
  dup2(out_fd, 1);
  const int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err >= 0) dup2(err, 2);
  // bash keeps job control on the terminal of its standard error.
  if (options.stderr_to_terminal) dup2(0, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  signal(SIGPIPE, SIG_DFL);  // as a program started from a shell finds it
  if (options.ignore_sighup) signal(SIGHUP, SIG_IGN);
  if (options.file_size_limit >= 0) {
    const struct rlimit limit {
      static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)
    };
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
  }
  if (options.run_as_uid >= 0) {
    const auto id = static_cast<uid_t>(options.run_as_uid);
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(125);
  }
  execv(argv[0], argv);
  _exit(127);
}

inline Child start_velqa(const std::vector<std::string>& args, const RunOptions& options) {
  Child child;
  child.err_path = options.cwd + "/.stderr";
  int out_pipe[2];
  int key_pipe[2] = {-1, -1};
  if (pipe(out_pipe) != 0) return child;
  if (options.input == Stdin::PipeWithKeys || options.input == Stdin::Bytes) {
    if (pipe(key_pipe) != 0) return child;
    if (options.input == Stdin::PipeWithKeys) (void)!write(key_pipe[1], "q\n x", 4);
  }
  std::string program = options.program;
  std::vector<std::string> copies = args;
  std::vector<char*> argv{program.data()};
#ifdef VELQA_EMULATOR
  // Cross build: the target program runs under the emulator (a shell or
  // another host program runs as it is).
  std::string emulator = VELQA_EMULATOR;
  if (options.program == velqa_binary()) argv.insert(argv.begin(), emulator.data());
#endif
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) exec_child(argv.data(), options, out_pipe[1], key_pipe[0], child.err_path.c_str());
  close(out_pipe[1]);
  if (key_pipe[0] >= 0) close(key_pipe[0]);
  child.pid = pid;
  child.out_fd = out_pipe[0];
  child.key_fd = key_pipe[1];
  return child;
}

// Feeds `bytes` to the program's standard input, then closes it.
inline void feed_stdin(Child& child, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(child.key_fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(child.key_fd);
  child.key_fd = -1;
}

// The result of a program that has ended with `status` (its output end
// already closed): closes what is left open and reads its standard error.
inline RunResult result_of_ended(Child& child, int status, std::string out) {
  if (child.key_fd >= 0) close(child.key_fd);
  RunResult r;
  r.out = std::move(out);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  const std::vector<uint8_t> err = test::read_file(child.err_path);
  r.err.assign(err.begin(), err.end());
  unlink(child.err_path.c_str());
  return r;
}

// Collects the rest of the output and waits for the end of the program.
inline RunResult finish(Child& child, std::string out_so_far = {}) {
  std::string out = std::move(out_so_far) + read_all(child.out_fd);
  close(child.out_fd);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result_of_ended(child, status, std::move(out));
}

// Waits up to `seconds` for the end of `pid`; kills it when it does not end.
inline bool ended_within(pid_t pid, int seconds, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// Like finish, but gives the program `seconds` to end: when it has not
// ended by then, it is killed, and `ended_in_time` tells.
inline RunResult finish_within(Child& child, int seconds, bool& ended_in_time,
                               std::string out = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  ended_in_time = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      child.out_fd, POLLIN, 0
    };
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(child.out_fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ended_in_time = true;  // every writer closed its end: the program is ending
      break;
    }
  }
  int status = 0;
  if (ended_in_time) {
    ended_in_time = ended_within(child.pid, seconds, status);
  } else {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
  }
  close(child.out_fd);
  return result_of_ended(child, status, std::move(out));
}

// Runs the program to its end. Standard input bytes are fed from a thread
// while the output is collected, so that neither side can block the other.
inline RunResult run_velqa(const std::vector<std::string>& args, const RunOptions& options) {
  Child child = start_velqa(args, options);
  if (options.input != Stdin::Bytes) return finish(child);
  auto* old = signal(SIGPIPE, SIG_IGN);  // the program may stop reading early
  std::thread feeder([&child, &options] { feed_stdin(child, options.stdin_bytes); });
  std::string out = read_all(child.out_fd);
  feeder.join();
  signal(SIGPIPE, old);
  return finish(child, std::move(out));
}

inline std::string banner() {
  return std::string("\n  file-file MPEG Layer I/II/III audio encode v3.0/32\n") +
         std::string(frontend::BANNER_NOTICE) +
         "\n\n useage: velqa wave_file mpeg_file  -Llayer -Bbitrate -Mmode\n"
         "            -Nnsbstereo -Sfilter_select -Pnpass -Aalgor_select -Help";
}

// Everything a run prints before its format line.
inline std::string run_preamble(const std::string& in, const std::string& out) {
  return banner() + "\n\n  <press any key to stop encoder>" + "\n PCM input file: " + in +
         "\nMPEG ouput file: " + out;
}

inline std::string format_line(int channels, int bits, long rate, int type) {
  char line[128];
  std::snprintf(line, sizeof line, "\n pcm file:  channels = %d  bits = %d,  rate = %ld  type = %d",
                channels, bits, rate, type);
  return line;
}

inline std::string counts_line(char lead, long frames, long in, long out) {
  char line[128];
  std::snprintf(line, sizeof line, "%c frames %6ld   bytes in %8ld    bytes out %8ld", lead, frames,
                in, out);
  return line;
}

inline bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline std::vector<uint8_t> bytes_of(const std::string& path) { return test::read_file(path); }

// True while the engine cannot set up any stream (no Layer coder yet).
inline bool engine_unavailable(const RunResult& r) {
  return r.out.find("DECODER INIT FAIL") != std::string::npos;
}

}  // namespace velqa::cli_test
