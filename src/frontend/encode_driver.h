// The encoding driver: checks the WAV input, creates the MPEG output, sets
// the engine up and runs the buffered read-encode-write loop with progress
// lines and the stop key.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "frontend/posix_io.h"
#include "velqa/velqa.h"

namespace velqa::frontend {

inline constexpr int32_t INPUT_BUFFER_SIZE = 27648;
inline constexpr uint32_t OUTPUT_BUFFER_SIZE = 32000;
// The output is written once more than this is pending, so one encode call
// (at most FRAME_OUTPUT_ROOM bytes) always fits behind it.
inline constexpr uint32_t OUTPUT_FLUSH_THRESHOLD = 29120;
static_assert(OUTPUT_BUFFER_SIZE - OUTPUT_FLUSH_THRESHOLD >= FRAME_OUTPUT_ROOM);

struct EncodeResult {
  int64_t frames = 0;   // completed encode calls; 0 when stopped before encoding
  bool failed = false;  // a failure or write error message was printed, or a read failed
};

struct DriverOptions {
  std::FILE* console = stdout;  // where the console lines go
  ReadFn read_pcm = read_full;  // reads the PCM bytes (tests put failures here)
};

// True when `path` names the file that standard output already is (for
// example /dev/stdout, or the file stdout is redirected to): the stream goes
// there, so the console lines must go to standard error. The null device
// does not count.
bool names_standard_output(const std::string& path);

// Encodes `input_path` into `output_path` with a copy of `config`, printing
// the console lines of a run (paths, format, stream, progress, summary) or
// the one failure message. Every resource is released on every path.
EncodeResult encode_file(const std::string& input_path, const std::string& output_path,
                         const EncodeConfig& config, int32_t algor_select, int32_t mono_downmix,
                         const DriverOptions& options = {});

}  // namespace velqa::frontend
