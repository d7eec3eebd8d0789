// RIFF/WAVE header reader: finds the format and data chunks and the first
// PCM byte. It only decides whether the header is recognisable; whether the
// format can be encoded is the driver's decision.
//
// The chunks are walked from the start of the file to the data chunk. A
// chunk of odd length is followed by a pad byte (RIFF rule), which some
// writers leave out; where the two readings differ, the walk takes the one
// that leads to a consistent chain of chunks (identifiers of printable
// bytes, lengths within the file) ending in a data chunk, so the audio is
// never taken to start anywhere but behind that chunk's header. A file
// without a reachable data chunk is not recognised.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velqa::frontend {

struct WavInfo {
  int32_t channels = 0;  // format chunk bytes 2-3
  // The bits field when 8 or 16, else 8 * (block align / channels); 0
  // without channels.
  int32_t bits = 0;
  int32_t rate = 0;  // samples per second, format chunk bytes 4-7
  int32_t type = 0;  // format tag 1 -> 0 (PCM), 7 -> 10, any other tag -> 1
};

// The data chunk as declared in the header.
struct WavDataChunk {
  bool found = false;
  uint32_t length = 0;  // declared body length in bytes
};

// How much of an input that cannot seek (a pipe) the walk reads ahead, at
// most, looking for the data chunk: metadata beyond this is refused rather
// than held in memory.
inline constexpr int64_t WAV_STREAM_HEADER_LIMIT = int64_t{16} << 20;
// Chunk headers the walk looks at, at most, before it gives up on a data
// chunk (real files have a handful; this bounds the work on garbage).
inline constexpr int32_t WAV_CHUNK_LIMIT = 100000;

// Parses a whole file held in `file`. Returns the offset of the first PCM
// byte (just behind the data chunk's header), or 0 when the file is not
// recognised: no RIFF/WAVE identifiers, no format chunk with 16 bytes of
// body, or no data chunk. `fault`, when given, receives the reason then.
int32_t parse_wav_header(std::span<const uint8_t> file, WavInfo& info, WavDataChunk* data = nullptr,
                         std::string* fault = nullptr);

// Why an input was not recognised.
enum class WavFault : uint8_t {
  kNone,
  kUnreadable,  // a read error, or an empty file
  kNotWav,      // no RIFF/WAVE identifiers (another kind of file)
  kMalformed,   // RIFF/WAVE, but no usable format or data chunk
};

// What read_wav_header learnt beyond WavInfo.
struct WavLayout {
  int64_t pcm_start = 0;
  WavDataChunk data;
  // PCM bytes already read from an input that cannot seek back (a pipe):
  // they come before anything still to be read from the descriptor.
  std::vector<uint8_t> read_ahead;
  // For another reader of the same input: where a regular file's
  // descriptor stood when the walk began, and every byte the walk took from
  // an input that cannot seek back (from its start), recognised or not.
  int64_t base = 0;
  bool stream = false;
  std::vector<uint8_t> taken;
  std::string fault;  // why the input was not recognised (empty on success)
  WavFault fault_kind = WavFault::kNone;
};

// Walks the header of the input at `fd` from its current position (a
// regular file by positioned reads, anything else by reading ahead) and
// leaves the descriptor at the first PCM byte. Returns 1 on success, 0 when
// the input is unreadable, empty or not recognised (the reason in
// layout->fault).
int32_t read_wav_header(int fd, WavInfo& info, WavLayout* layout = nullptr);

}  // namespace velqa::frontend
