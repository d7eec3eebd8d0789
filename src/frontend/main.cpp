// velqa: encodes one PCM WAV file into one MPEG audio elementary stream.
//
// Two command lines: the classic one (the letter options only, with its
// console text on standard output and the stop key) and the conventional
// one (any long option: messages on standard error, Ctrl-C, errors for
// what it does not know). They share the encoding driver.
#include <csignal>
#include <span>

#include "frontend/classic_run.h"
#include "frontend/conventional_run.h"
#include "frontend/long_options.h"

int main(int argc, char** argv) {
  using namespace velqa::frontend;
  // A file-size limit makes a write fail (reported as a write error) instead
  // of killing the program without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0),
                                          argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  return is_conventional(args) ? run_conventional(args) : run_classic(args);
}
