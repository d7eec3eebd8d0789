/*
 * Turns the parsed arguments into one encode_file call and its result into an exit status. A parse
 * error, help and version return before any file is opened. Otherwise the driver borrows the
 * console, stop object and tags by pointer, so these locals must outlive the call.
 */
#include "frontend/conventional_run.h"

#include <unistd.h>

#include <cstdio>

#include "frontend/conventional_console.h"
#include "frontend/encode_driver.h"
#include "frontend/interrupt.h"
#include "frontend/long_options.h"

namespace velqa::frontend {
namespace {

constexpr int EXIT_REFUSED = 2;
constexpr int EXIT_INTERRUPTED = 130;  // as a shell reports a program ended by SIGINT

// Where no bitrate is given: the peers' defaults.
constexpr int32_t DEFAULT_STEREO_KBPS = 128;
constexpr int32_t DEFAULT_MONO_KBPS = 64;

int refuse(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  return EXIT_REFUSED;
}

}  // namespace

int run_conventional(std::span<const char* const> args) {
  const ConventionalLine line = parse_conventional(args);
  if (!line.error.empty()) return refuse(line.error);
  if (line.help) {
    std::fputs(conventional_help_text().c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::fputs(version_text().c_str(), stdout);
    return 0;
  }
  // Comes after help and version, which may print to a terminal.
  if (line.output_path == STANDARD_STREAM_PATH && isatty(STDOUT_FILENO))
    return refuse("velqa: standard output is a terminal: redirect it or name an output file\n");

  ConventionalConsole console(stderr, line.verbosity, isatty(STDERR_FILENO) != 0);
  InterruptStop interrupt;
  DriverOptions options;
  options.console = &console;
  options.stop = &interrupt;
  options.read_pcm = read_until_interrupted;
  options.create_mode = 0666;  // less the umask, as other programs create files
  options.tags = &line.tags;
  if (line.total_bitrate > 0) {
    // Exact: the driver refuses any other total. 192 becomes 96 per channel in stereo, 192 in
    // mono.
    options.total_bitrate = {line.total_bitrate, line.total_bitrate, true};
  } else if (!line.bitrate_given) {
    // Not exact, so another resulting rate is accepted; either default gives 64 per channel.
    options.total_bitrate = {DEFAULT_STEREO_KBPS, DEFAULT_MONO_KBPS, false};
  }
  const EncodeResult result = encode_file(line.input_path, line.output_path, line.config,
                                          line.algor_select, line.mono_downmix, options);
  std::fflush(stderr);
  // This failure also sets `failed`, so it must be tested before the general status 1.
  if (result.failure == Failure::kBitrateUnavailable) return EXIT_REFUSED;
  // Takes precedence over a read or write failure in the same run.
  if (result.stopped) return EXIT_INTERRUPTED;
  return result.failed ? 1 : 0;
}

}  // namespace velqa::frontend
