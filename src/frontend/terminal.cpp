#include "frontend/terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace velqa::frontend {
namespace {

// The signal handlers must reach the saved settings; a process has one
// controlling terminal, so this is the one place with process-wide state.
struct TerminalState {
  struct termios settings {};               // as found when the terminal was first taken
  struct termios key_settings {};           // ours, while taken
  volatile sig_atomic_t have_settings = 0;  // `settings` holds them
  volatile sig_atomic_t taken = 0;          // our key settings are in force
  bool gone = false;                        // hung up: never polled again
};
TerminalState terminal_state;

// Signals whose default action ends the process: the terminal is put back
// first. SIGXFSZ is not among them: the program ignores it, so that a
// file-size limit shows as a write error.
constexpr int ENDING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE,
                                  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                  SIGXCPU, SIGPOLL, SIGSYS,  SIGSTKFLT, SIGPWR};
// Faults and abort: handled only when nobody else (a sanitizer runtime)
// already handles them.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
// Job control: the terminal is given back on a stop and taken again when
// the program continues in the foreground.
constexpr int JOB_SIGNALS[] = {SIGTSTP, SIGCONT};

constexpr size_t SIGNAL_COUNT =
    std::size(ENDING_SIGNALS) + std::size(FAULT_SIGNALS) + std::size(JOB_SIGNALS);
struct InstalledHandler {
  int signal_number = 0;
  struct sigaction previous {};
};
InstalledHandler installed[SIGNAL_COUNT];
size_t installed_count = 0;

bool foreground() {
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  return group >= 0 && group == getpgrp();
}

// The terminal settings are changed only while this process group is in the
// foreground: from the background the change would stop the process
// (SIGTTOU), and the settings then belong to the shell or another job.
// All of these are async-signal-safe.
void apply_key_settings() {
  struct termios settings = terminal_state.settings;
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0) {
    terminal_state.key_settings = settings;
    terminal_state.taken = 1;
  }
}

// The settings found the first time are the ones put back at the end: a
// shell that restores a job's own settings on fg (ours, without echo) must
// not make those the ones to restore.
void take_terminal() {
  if (!foreground()) return;
  if (!terminal_state.have_settings) {
    if (tcgetattr(STDIN_FILENO, &terminal_state.settings) != 0) return;
    terminal_state.have_settings = 1;
  }
  apply_key_settings();  // also after a stop that bypassed us (SIGSTOP), when the shell reset them
}

void give_back_terminal() {
  if (terminal_state.taken && foreground())
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_state.settings);
  terminal_state.taken = 0;
}

bool same_settings(const struct termios& a, const struct termios& b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
      a.c_lflag != b.c_lflag)
    return false;
  for (size_t i = 0; i < NCCS; ++i)
    if (a.c_cc[i] != b.c_cc[i]) return false;
  return true;
}

// The foreground moved away without a stop (a shell or another program
// took it): the settings are given back only while they are still ours, so
// that those of whoever holds the terminal now stay as they are. From the
// background a change would stop the process, unless SIGTTOU is held.
void give_back_from_background() {
  struct termios now {};
  if (tcgetattr(STDIN_FILENO, &now) == 0 && same_settings(now, terminal_state.key_settings)) {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_state.settings);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
  terminal_state.taken = 0;
}

// Follows the foreground wherever it came from: a shell's fg of a job that
// runs (started with & or continued by bg) sends no signal, so the terminal
// is taken here, where the key is polled; and given back when the
// foreground has gone elsewhere.
void follow_foreground() {
  if (foreground()) {
    if (!terminal_state.taken) take_terminal();
  } else if (terminal_state.taken) {
    give_back_from_background();
  }
}

void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

// Put the terminal back, then let the signal take its default course.
extern "C" void restore_and_reraise(int signal_number) {
  give_back_terminal();
  set_action(signal_number, SIG_DFL);
  raise(signal_number);  // delivered when the handler returns
}

// Ctrl-Z: give the terminal back to the shell, then stop for real.
extern "C" void stop_for_job_control(int signal_number) {
  const int saved_errno = errno;
  give_back_terminal();
  set_action(signal_number, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stops here until SIGCONT
  set_action(signal_number, stop_for_job_control);
  errno = saved_errno;
}

// Continued (fg or bg): take the terminal again only in the foreground. In
// the background the settings belong to the shell (which resets them when a
// job stops), so nothing is left to give back.
extern "C" void continue_after_stop(int) {
  const int saved_errno = errno;
  if (foreground()) {
    take_terminal();
  } else {
    terminal_state.taken = 0;
  }
  errno = saved_errno;
}

void install(int signal_number, void (*handler)(int), bool only_over_default) {
  struct sigaction previous {};
  if (sigaction(signal_number, nullptr, &previous) != 0) return;
  // An ignored signal stays ignored (nohup, a parent that ignores SIGPIPE).
  if (previous.sa_handler == SIG_IGN && !(previous.sa_flags & SA_SIGINFO)) return;
  const bool default_action = previous.sa_handler == SIG_DFL && !(previous.sa_flags & SA_SIGINFO);
  if (only_over_default && !default_action) return;
  installed[installed_count++] = {signal_number, previous};
  set_action(signal_number, handler);
}

// Job-control signals are held while the main line changes the terminal.
class JobSignalsHeld {
 public:
  JobSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int s : JOB_SIGNALS) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~JobSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  JobSignalsHeld(const JobSignalsHeld&) = delete;
  JobSignalsHeld& operator=(const JobSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

StopKey::StopKey() {
  if (!isatty(STDIN_FILENO)) return;
  const JobSignalsHeld held;
  installed_count = 0;
  terminal_state.taken = 0;
  terminal_state.have_settings = 0;
  terminal_state.gone = false;
  for (const int s : ENDING_SIGNALS) install(s, restore_and_reraise, false);
  for (const int s : FAULT_SIGNALS) install(s, restore_and_reraise, true);
  install(SIGTSTP, stop_for_job_control, false);
  install(SIGCONT, continue_after_stop, false);
  take_terminal();  // started in the background: taken on the way to the foreground
  active_ = true;
}

StopKey::~StopKey() {
  if (!active_) return;
  drain();
  const JobSignalsHeld held;
  give_back_terminal();
  for (size_t i = installed_count; i-- > 0;)
    sigaction(installed[i].signal_number, &installed[i].previous, nullptr);
  installed_count = 0;
}

namespace {

// Requires the job-control signals held: a stop that came between the
// foreground check and the poll would otherwise let the poll see, from the
// background, keys typed for the shell. A hang-up is no key: the terminal
// is then left alone.
bool key_waiting() {
  follow_foreground();
  // In the background the keys are the shell's (and reading them would stop
  // the process with SIGTTIN).
  if (terminal_state.gone || !terminal_state.taken || !foreground()) return false;
  struct pollfd fd {
    STDIN_FILENO, POLLIN, 0
  };
  if (poll(&fd, 1, 0) <= 0) return false;
  if ((fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    terminal_state.gone = true;
    return false;
  }
  return (fd.revents & POLLIN) != 0;
}

// Reads what waits; false at the end of the terminal's input (hung up).
bool read_keys(char (&keys)[64], ssize_t& count) {
  count = read(STDIN_FILENO, keys, sizeof keys);
  if (count > 0) return true;
  if (count == 0 || (errno != EINTR && errno != EAGAIN)) terminal_state.gone = true;
  return false;
}

}  // namespace

bool StopKey::requested() {
  if (!active_) return false;
  const JobSignalsHeld held;
  if (!key_waiting()) return false;
  char keys[64];
  ssize_t count = 0;
  if (!read_keys(keys, count)) return false;
  // The end-of-file character (Ctrl-D, also what a program such as script
  // sends when its own input ends) reads as a byte without the line
  // discipline: it is no key.
  const cc_t end_of_file = terminal_state.settings.c_cc[VEOF];
  for (ssize_t i = 0; i < count; ++i) {
    if (end_of_file == _POSIX_VDISABLE || static_cast<cc_t>(keys[i]) != end_of_file) return true;
  }
  return false;
}

void StopKey::encode_starts() { drain(); }

void StopKey::drain() const {
  if (!active_) return;
  const JobSignalsHeld held;
  char keys[64];
  ssize_t count = 0;
  while (key_waiting() && read_keys(keys, count)) {
  }
}

}  // namespace velqa::frontend
