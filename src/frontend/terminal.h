// The stop key. Only a terminal on standard input is polled, and only while
// this process is in the foreground; any other standard input (a pipe, a
// file, closed) is never read and never stops a run.
#pragma once

#include "frontend/run_report.h"

namespace velqa::frontend {

// While alive, puts the terminal into non-canonical mode without echo so
// that a single key is seen at once and not shown. The settings are
// restored when the object ends, and also when a signal ends the process
// meanwhile. Job control is kept: the terminal is taken whenever this
// process is the foreground job, however it got there (at the start, on
// continuing after a stop, or at the next poll after a shell's fg of a job
// that runs), and given back on a stop (Ctrl-Z) and whenever the foreground
// has gone elsewhere; in the background it is neither polled nor changed.
// Before restoring, pending keys are read and discarded so that no
// keystroke reaches the shell.
class StopKey final : public StopRequest {
 public:
  StopKey();
  ~StopKey() override;
  StopKey(const StopKey&) = delete;
  StopKey& operator=(const StopKey&) = delete;

  // True when standard input is a terminal (polled while in the foreground).
  bool active() const { return active_; }
  // Keys typed before the encode starts are discarded.
  void encode_starts() override;
  // Non-blocking: a key has been pressed (it is read). The end-of-file
  // character and a hang-up are no key. Always false when inactive.
  bool requested() override;
  // Reads and discards every waiting key.
  void drain() const;

 private:
  bool active_ = false;
};

}  // namespace velqa::frontend
