// RIFF/WAVE header reader: finds the format and data chunks and the first
// PCM byte. It only decides whether the header is recognisable; whether the
// format can be encoded is the driver's decision.
#pragma once

#include <cstdint>
#include <span>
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

// The data chunk as declared in the header, when its 8-byte header lies
// within the bytes parsed.
struct WavDataChunk {
  bool found = false;
  uint32_t length = 0;  // declared body length in bytes
};

// Bytes of the file start that read_wav_header looks at. Enough for large
// metadata chunks ahead of the data chunk.
inline constexpr int32_t WAV_HEADER_READ_LIMIT = 65536;

// Parses the start of a file held in `block`. Returns the offset of the
// first PCM byte, or 0 when the header is not recognised. When the format
// chunk is read but no data chunk header lies in the block (or the format
// chunk declares fewer than 16 bytes), the PCM start is block.size().
// Chunks are stepped over by their declared length plus the pad byte that
// follows an odd length (unless the next identifier shows it was left out).
int32_t parse_wav_header(std::span<const uint8_t> block, WavInfo& info,
                         WavDataChunk* data = nullptr);

// What read_wav_header learnt beyond WavInfo.
struct WavLayout {
  int32_t pcm_start = 0;
  WavDataChunk data;
  // PCM bytes already read from an input that cannot seek back (a pipe):
  // they come before anything still to be read from the descriptor.
  std::vector<uint8_t> read_ahead;
};

// Reads up to WAV_HEADER_READ_LIMIT bytes from the start of `fd`, parses
// them and positions the file at the first PCM byte. Returns 1 on success,
// 0 when the file is unreadable, empty or not recognised.
int32_t read_wav_header(int fd, WavInfo& info, WavLayout* layout = nullptr);

}  // namespace velqa::frontend
