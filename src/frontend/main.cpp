// velqa: encodes one PCM WAV file into one MPEG audio elementary stream.
//
// Exit status: 0 after a completed run (also one stopped by a key) and after
// -H; 1 after any failure message, a write error or a read error.
#include <span>

#include "frontend/console_text.h"
#include "frontend/encode_driver.h"
#include "frontend/options.h"

int main(int argc, char** argv) {
  using namespace velqa::frontend;
  print_banner();
  const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0),
                                          argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  const CommandLine cl = parse_command_line(args);
  if (cl.help) {
    print_help();
    return 0;
  }
  print_text(STOP_KEY_PROMPT);
  const EncodeResult result =
      encode_file(cl.input_path, cl.output_path, cl.config, cl.algor_select, cl.mono_downmix);
  print_text("\n");
  return result.failed ? 1 : 0;
}
