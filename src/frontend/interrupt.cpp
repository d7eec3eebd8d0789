/*
 * Turns SIGINT into a flag that the encoding loop can poll. The handler only sets the flag and
 * restores the default action; requested and read_until_interrupted look at the same flag. As flag
 * and saved action are global, one InterruptStop at a time may be active.
 */
#include "frontend/interrupt.h"

#include <signal.h>

namespace velqa::frontend {
namespace {

volatile sig_atomic_t interrupted = 0;
struct sigaction previous_action {};
bool installed = false;

extern "C" void on_interrupt(int) {
  interrupted = 1;
  // A second Ctrl-C takes the default course.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

// Clears a request left over from an earlier run in the same process.
InterruptStop::InterruptStop() { interrupted = 0; }

void InterruptStop::encode_starts() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting read returns
  installed = sigaction(SIGINT, &action, &previous_action) == 0;
}

// Restores the action only if encode_starts really replaced it.
InterruptStop::~InterruptStop() {
  if (installed) sigaction(SIGINT, &previous_action, nullptr);
  installed = false;
}

bool InterruptStop::requested() { return interrupted != 0; }

ReadResult read_until_interrupted(int fd, std::span<uint8_t> buffer) {
  return read_full_until(fd, buffer, interrupted);
}

}  // namespace velqa::frontend
