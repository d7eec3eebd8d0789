// The encoding driver: checks the WAV input, creates the MPEG output, sets
// the engine up and runs the buffered read-encode-write loop, telling a
// console what happens and asking a stop request whether to go on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "frontend/id3_tags.h"
#include "frontend/posix_io.h"
#include "frontend/run_report.h"
#include "velqa/velqa.h"

namespace velqa::frontend {

inline constexpr int32_t INPUT_BUFFER_SIZE = 27648;
inline constexpr uint32_t OUTPUT_BUFFER_SIZE = 32000;
// The output is written once more than this is pending, so one encode call
// (at most FRAME_OUTPUT_ROOM bytes) always fits behind it.
inline constexpr uint32_t OUTPUT_FLUSH_THRESHOLD = 29120;
static_assert(OUTPUT_BUFFER_SIZE - OUTPUT_FLUSH_THRESHOLD >= FRAME_OUTPUT_ROOM);

// A path of "-": standard input for the input, standard output for the output.
inline constexpr std::string_view STANDARD_STREAM_PATH = "-";

struct EncodeResult {
  int64_t frames = 0;                // completed encode calls; 0 when stopped before encoding
  bool failed = false;               // a failure was reported (a write or read error included)
  Failure failure = Failure::kNone;  // the first failure
  bool stopped = false;              // the stop request ended the run
};

// A total bitrate to ask for, resolved once the input's channels are known.
struct TotalBitrate {
  int32_t stereo = 0;  // kbit/s of two channels; 0: none (the config's bitrate stands)
  int32_t mono = 0;    // kbit/s of a mono stream
  // Refuse the stream (kBitrateUnavailable) unless the engine gives exactly
  // this total with a standard bitrate.
  bool exact = false;
};

struct DriverOptions {
  RunConsole* console = nullptr;  // required
  StopRequest* stop = nullptr;    // none: the run goes to the end of the input
  ReadFn read_pcm = read_full;    // reads the PCM bytes (tests put failures here)
  mode_t create_mode = 0600;      // permission of a created output (the umask applies)
  TotalBitrate total_bitrate;
  // ID3 tags around the stream: an ID3v2 tag in front with the texts and,
  // when the stream has an Info tag frame, its gapless data; an ID3v1 tag at
  // the end on request. Null: none (the classic command line).
  const TextTags* tags = nullptr;
};

// True when `path` names the file that standard output already is (for
// example /dev/stdout, or the file stdout is redirected to), or is "-": the
// stream goes there. The null device does not count.
bool names_standard_output(const std::string& path);

// Encodes `input_path` into `output_path` with a copy of `config`. Every
// resource is released on every path.
//
// A Layer III stream with an Info tag frame (config.info_tag) gets the input's
// length from the WAV header as the expected length, so that its placeholder
// already holds the counts. On output that can be rewritten (a regular file,
// also as standard output) the finished tag frame and the ID3v2 tag's final
// gapless data are written over the first ones at the end; on a pipe they
// stay as written. Where neither can be known, on a pipe from input of
// unknown length, a stream whose tag frame was only the coder's default
// (info_tag negative) gets none.
EncodeResult encode_file(const std::string& input_path, const std::string& output_path,
                         const EncodeConfig& config, int32_t algor_select, int32_t mono_downmix,
                         const DriverOptions& options);

}  // namespace velqa::frontend
