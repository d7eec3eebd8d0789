// What the encoding driver tells the console of a run, and how it learns
// that the run is to stop early. Each command-line dialect has its own
// console; the driver is shared.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "frontend/wav_reader.h"
#include "velqa/velqa.h"

namespace velqa::frontend {

// Why a run ended before or while coding.
enum class Failure {
  kNone,
  kAllocation,          // no memory for the buffers (or for the engine's)
  kOpenInput,           // the input cannot be opened
  kUnrecognised,        // no RIFF/WAVE header with a format chunk
  kUnsupported,         // a format that is not coded
  kCreateOutput,        // the output cannot be created or opened, or is the input
  kEngineRefused,       // the engine cannot set the stream up
  kBitrateUnavailable,  // an exact total bitrate was asked for and cannot be had
  kWrite,               // writing the output failed
  kRead,                // reading the input failed part way
};

// The details behind a failure, for the line that gives its reason.
struct FailureDetail {
  Failure what = Failure::kNone;
  std::string path;         // the file concerned
  int error_number = 0;     // errno of a failed system call, 0 when none
  std::string explanation;  // what was found, or the engine's status text
};

// The reason line of a failure: "velqa: cannot open 'x.wav': No such file
// or directory" and the like, one line with its newline.
std::string failure_line(const FailureDetail& detail);

// The input as the driver found it.
struct InputFacts {
  WavInfo info;
  int64_t pcm_bytes = -1;  // PCM bytes the run will read, -1 when unknown (a pipe)
  // Bytes of one sample frame the run reads; 0: a WAV file's, by info.
  int32_t block_bytes = 0;
  int32_t frame_bytes() const {
    return block_bytes > 0 ? block_bytes : info.channels * (info.bits == 8 ? 1 : 2);
  }
};

// Where a run stands.
struct RunTotals {
  int64_t calls = 0;        // completed encode calls of whole blocks
  int64_t bytes_in = 0;     // input bytes those calls took
  int64_t coded_bytes = 0;  // every input byte in the stream (the calls and the rest)
  int64_t bytes_out = 0;    // bytes produced so far; at the end: bytes that reached the output
  bool stopped = false;     // ended by the stop request, not by the end of the input
};

// The console of a run; the driver calls these in the order of the run.
class RunConsole {
 public:
  virtual ~RunConsole() = default;
  virtual void paths(const std::string& input, const std::string& output) = 0;
  // After the header was read (before the format is checked).
  virtual void input_format(const InputFacts& input) = 0;
  // A failure before the loop; the run ends.
  virtual void failed(const FailureDetail& detail) = 0;
  // The stream is set up: the engine's description, effective settings and
  // bitrate report.
  virtual void stream_ready(const std::string& description, const EncodeConfig& effective,
                            const BitrateReport& bitrate) = 0;
  // After every encode call of the loop.
  virtual void progress(const RunTotals& so_far) = 0;
  // Bytes that have just reached the output.
  virtual void written(std::span<const uint8_t> bytes) { (void)bytes; }
  // A write failed: the loop ends (the summary follows), or, for the last
  // write, the summary came first.
  virtual void write_failed(const FailureDetail& detail) = 0;
  virtual void read_failed(const FailureDetail& detail) = 0;
  // The summary of the run.
  virtual void finished(const RunTotals& totals) = 0;
};

// Tells the loop to stop after the current call (a key, an interrupt).
class StopRequest {
 public:
  virtual ~StopRequest() = default;
  // Right before the first encode call: what came before is no request.
  virtual void encode_starts() {}
  // Polled after every call.
  virtual bool requested() = 0;
};

}  // namespace velqa::frontend
