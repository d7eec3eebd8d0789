/*
 * Prints the fixed texts of a run to the stream given at construction, and sends the reasons for
 * failures and stops to standard error. The run is followed through callbacks: input_format keeps
 * a copy of the input facts, which finished later needs to turn byte totals into times, so it has
 * to come first. Both streams can show on one terminal, so the console stream is flushed before
 * standard error is written, which keeps the lines in order.
 */
#include "frontend/classic_console.h"

#include <cinttypes>

#include "frontend/clock_text.h"
#include "frontend/console_text.h"

namespace velqa::frontend {
namespace {

// The leading carriage return redraws the same line at each report; the summary starts with a
// newline instead, so the last progress line stays visible above it.
constexpr const char* PROGRESS_FORMAT =
    "\r frames %6" PRId64 "   bytes in %8" PRId64 "    bytes out %8" PRId64;
constexpr const char* SUMMARY_FORMAT =
    "\n frames %6" PRId64 "   bytes in %8" PRId64 "    bytes out %8" PRId64;

std::string_view message_of(Failure what) {
  switch (what) {
    case Failure::kAllocation:
      return MSG_CANNOT_ALLOCATE_BUFFER;
    case Failure::kOpenInput:
      return MSG_CANNOT_OPEN_INPUT_FILE;
    case Failure::kUnrecognised:
      return MSG_UNRECOGNIZED_PCM_FILE_TYPE;
    case Failure::kUnsupported:
      return MSG_UNSUPPORTED_PCM_FILE_TYPE;
    case Failure::kCreateOutput:
      return MSG_CANNOT_CREATE_OUTPUT_FILE;
    case Failure::kWrite:
      return MSG_FILE_WRITE_ERROR;
    case Failure::kRead:
      return MSG_FILE_READ_ERROR;
    case Failure::kEngineRefused:
    case Failure::kBitrateUnavailable:
    case Failure::kNone:
      break;
  }
  // Refused settings, an unavailable bitrate and kNone have no text of their own and share this
  // one.
  return MSG_DECODER_INIT_FAIL;
}

}  // namespace

void ClassicConsole::reason(const FailureDetail& detail) {
  std::fflush(console_);
  std::fputs(failure_line(detail).c_str(), stderr);
  std::fflush(stderr);
}

void ClassicConsole::paths(const std::string& input, const std::string& output) {
  std::fprintf(console_, "\n PCM input file: %s", input.c_str());
  std::fprintf(console_, "\nMPEG ouput file: %s", output.c_str());
  std::fflush(console_);
}

void ClassicConsole::input_format(const InputFacts& input) {
  input_ = input;
  const WavInfo& info = input.info;
  std::fprintf(console_, "\n pcm file:  channels = %d  bits = %d,  rate = %ld  type = %d",
               info.channels, info.bits, static_cast<long>(info.rate), info.type);
}

void ClassicConsole::failed(const FailureDetail& detail) {
  print_text(message_of(detail.what), console_);
  reason(detail);
}

void ClassicConsole::stream_ready(const std::string& description, const EncodeConfig&,
                                  const BitrateReport&) {
  // The newline printed after the description keeps the first progress report's carriage return
  // from overwriting it.
  std::fprintf(console_, "\n %s", description.c_str());
  print_text("\n", console_);
  std::fflush(console_);
}

void ClassicConsole::progress(const RunTotals& so_far) {
  // Draws at calls 1, 33, 65 and so on, so the first call shows at once.
  if (so_far.calls % 32 != 1) return;
  std::fprintf(console_, PROGRESS_FORMAT, so_far.calls, so_far.bytes_in, so_far.bytes_out);
  std::fflush(console_);
}

void ClassicConsole::write_failed(const FailureDetail& detail) {
  print_text(MSG_FILE_WRITE_ERROR, console_);
  reason(detail);
}

void ClassicConsole::read_failed(const FailureDetail& detail) {
  print_text(MSG_FILE_READ_ERROR, console_);
  reason(detail);
}

void ClassicConsole::finished(const RunTotals& totals) {
  std::fprintf(console_, SUMMARY_FORMAT, totals.calls, totals.bytes_in, totals.bytes_out);
  if (!totals.stopped) return;
  // How much the stream holds: the calls before the key, nothing read ahead.
  const WavInfo& info = input_.info;
  const int32_t block = input_.frame_bytes();
  const std::string at = clock_text(audio_seconds(totals.bytes_in, block, info.rate));
  std::string line = "velqa: stopped by a key at " + at;
  // A negative length means the input's total is not known; the line then gives only the stop
  // time.
  if (input_.pcm_bytes >= 0)
    line += " of " + clock_text(audio_seconds(input_.pcm_bytes, block, info.rate));
  line += "; the stream holds the first " + at + "\n";
  std::fflush(console_);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace velqa::frontend
