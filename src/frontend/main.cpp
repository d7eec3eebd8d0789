// velqa: encodes one PCM WAV file into one MPEG audio elementary stream.
//
// Exit status: 0 after a completed run (also one stopped by a key) and after
// -H; 1 after any failure message, a write error or a read error.
#include <csignal>
#include <cstdio>
#include <span>

#include "frontend/console_text.h"
#include "frontend/encode_driver.h"
#include "frontend/options.h"

int main(int argc, char** argv) {
  using namespace velqa::frontend;
  // A file-size limit makes a write fail (reported as a write error) instead
  // of killing the program without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0),
                                          argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  // Parsing prints nothing; it comes first only to learn where the stream
  // goes: when that is standard output, the console lines go to standard
  // error so that the stream can be piped.
  const CommandLine cl = parse_command_line(args);
  std::FILE* const console = !cl.help && names_standard_output(cl.output_path) ? stderr : stdout;
  print_banner_to(console);
  if (cl.help) {
    print_help_to(console);
    return 0;
  }
  print_text(STOP_KEY_PROMPT, console);
  DriverOptions options;
  options.console = console;
  const EncodeResult result = encode_file(cl.input_path, cl.output_path, cl.config, cl.algor_select,
                                          cl.mono_downmix, options);
  print_text("\n", console);
  std::fflush(console);
  return result.failed ? 1 : 0;
}
