#include "frontend/terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

namespace velqa::frontend {
namespace {

// The signal handlers must reach the saved settings; a process has one
// controlling terminal, so this is the one place with process-wide state.
struct SavedTerminal {
  struct termios settings {};
  volatile sig_atomic_t saved = 0;
};
SavedTerminal saved_terminal;

constexpr int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous_actions[std::size(HANDLED_SIGNALS)];

void restore_terminal() {
  if (saved_terminal.saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal.settings);
}

// Restore the terminal, then let the signal take its default course.
extern "C" void restore_and_reraise(int signal_number) {
  restore_terminal();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

bool foreground_terminal() {
  if (!isatty(STDIN_FILENO)) return false;
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  return group >= 0 && group == getpgrp();
}

}  // namespace

StopKey::StopKey() {
  if (!foreground_terminal()) return;
  struct termios settings {};
  if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
  saved_terminal.settings = settings;
  saved_terminal.saved = 1;

  struct sigaction action {};
  action.sa_handler = restore_and_reraise;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(HANDLED_SIGNALS); ++i)
    sigaction(HANDLED_SIGNALS[i], &action, &previous_actions[i]);

  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) {
    restore_terminal();
    for (size_t i = 0; i < std::size(HANDLED_SIGNALS); ++i)
      sigaction(HANDLED_SIGNALS[i], &previous_actions[i], nullptr);
    saved_terminal.saved = 0;
    return;
  }
  active_ = true;
}

StopKey::~StopKey() {
  if (!active_) return;
  drain();
  restore_terminal();
  saved_terminal.saved = 0;
  for (size_t i = 0; i < std::size(HANDLED_SIGNALS); ++i)
    sigaction(HANDLED_SIGNALS[i], &previous_actions[i], nullptr);
}

bool StopKey::pressed() const {
  if (!active_) return false;
  struct pollfd fd {STDIN_FILENO, POLLIN, 0};
  return poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

void StopKey::drain() const {
  char key[64];
  while (pressed()) {
    if (read(STDIN_FILENO, key, sizeof key) <= 0) break;
  }
}

}  // namespace velqa::frontend
