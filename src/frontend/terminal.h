// The stop key. Only a terminal on standard input is polled, and only while
// this process is in the foreground; any other standard input (a pipe, a
// file, closed) is never read and never stops a run.
#pragma once

namespace velqa::frontend {

// While alive, puts the terminal into non-canonical mode without echo so
// that a single key is seen at once and not shown. The settings are
// restored when the object ends, and also when a signal ends the process
// meanwhile. Job control is kept: on a stop (Ctrl-Z) the terminal is given
// back first, and it is taken again when the program continues in the
// foreground; in the background it is neither polled nor changed. Before
// restoring, pending keys are read and discarded so that no keystroke
// reaches the shell.
class StopKey {
 public:
  StopKey();
  ~StopKey();
  StopKey(const StopKey&) = delete;
  StopKey& operator=(const StopKey&) = delete;

  // True when standard input is a terminal (polled while in the foreground).
  bool active() const { return active_; }
  // Non-blocking: a key is waiting to be read. Always false when inactive.
  bool pressed() const;
  // Reads and discards every waiting key.
  void drain() const;

 private:
  bool active_ = false;
};

}  // namespace velqa::frontend
