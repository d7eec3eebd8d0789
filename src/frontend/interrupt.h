// Ctrl-C for the conventional command line: once the encode has started,
// the first SIGINT asks the run to stop after the current call (the stream
// is finished and stays valid); a second one ends the program at once.
// Before that there is nothing to keep, and SIGINT ends the program as it
// always does.
#pragma once

#include <span>

#include "frontend/posix_io.h"
#include "frontend/run_report.h"

namespace velqa::frontend {

class InterruptStop final : public StopRequest {
 public:
  InterruptStop();
  ~InterruptStop() override;
  InterruptStop(const InterruptStop&) = delete;
  InterruptStop& operator=(const InterruptStop&) = delete;

  // Installs the handler (unless SIGINT is ignored, as for a background job
  // of a shell without job control); the previous action returns at the end.
  void encode_starts() override;
  bool requested() override;
};

// read_full, except that a read interrupted by the stop request ends the
// input there (a pipe that is waited on would otherwise hold the run).
ReadResult read_until_interrupted(int fd, std::span<uint8_t> buffer);

}  // namespace velqa::frontend
