#include "frontend/classic_run.h"

#include <cstdio>
#include <optional>

#include "frontend/classic_console.h"
#include "frontend/console_text.h"
#include "frontend/encode_driver.h"
#include "frontend/options.h"
#include "frontend/terminal.h"

namespace velqa::frontend {

int run_classic(std::span<const char* const> args) {
  // Parsing prints nothing; it comes first only to learn where the stream
  // goes: when that is standard output, the console lines go to standard
  // error so that the stream can be piped.
  const CommandLine cl = parse_command_line(args);
  std::FILE* const console =
      !cl.help && cl.error.empty() && names_standard_output(cl.output_path) ? stderr : stdout;
  print_banner_to(console);
  if (!cl.error.empty()) {
    print_text("\n", console);
    std::fflush(console);
    std::fputs(cl.error.c_str(), stderr);
    return 2;
  }
  if (cl.help) {
    print_help_to(console);
    return 0;
  }
  print_text(STOP_KEY_PROMPT, console);
  ClassicConsole run_console(console);
  // The key is read from the terminal on standard input, unless standard
  // input is the WAV file.
  std::optional<StopKey> stop_key;
  if (cl.input_path != STANDARD_STREAM_PATH) stop_key.emplace();
  DriverOptions options;
  options.console = &run_console;
  options.stop = stop_key ? &*stop_key : nullptr;
  const EncodeResult result = encode_file(cl.input_path, cl.output_path, cl.config, cl.algor_select,
                                          cl.mono_downmix, options);
  print_text("\n", console);
  std::fflush(console);
  return result.failed ? 1 : 0;
}

}  // namespace velqa::frontend
