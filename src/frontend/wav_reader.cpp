#include "frontend/wav_reader.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "frontend/posix_io.h"

namespace velqa::frontend {
namespace {

uint32_t read_u16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
bool has_id(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Four bytes that can be a chunk identifier: printable ASCII.
bool looks_like_id(std::span<const uint8_t> block, int64_t position) {
  if (position < 0 || position + 4 > static_cast<int64_t>(block.size())) return false;
  for (int64_t i = 0; i < 4; ++i) {
    const uint8_t c = block[static_cast<size_t>(position + i)];
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Steps over a chunk body of `length` bytes at `position`. A body of odd
// length is followed by a pad byte (RIFF rule); some writers leave it out,
// which shows when an identifier starts right behind the body and none
// behind the pad byte.
void skip_body(std::span<const uint8_t> block, uint32_t length, int64_t& position,
               int64_t& remaining) {
  int64_t step = length;
  if (length % 2 == 1 &&
      !(looks_like_id(block, position + step) && !looks_like_id(block, position + step + 1))) {
    ++step;
  }
  position += step;
  remaining -= step;
}

// Walks chunk headers from `position` until one named `id`. On success the
// position is just behind that chunk's 8-byte header and its length is
// returned through `length`. Positions and remaining counts are 64-bit so
// that a declared length of up to 4 GiB cannot wrap.
bool find_chunk(std::span<const uint8_t> block, const char* id, int64_t& position,
                int64_t& remaining, uint32_t& length) {
  while (remaining >= 8) {
    const uint8_t* header = block.data() + position;
    length = read_u32(header + 4);
    position += 8;
    remaining -= 8;
    if (has_id(header, id)) return true;
    skip_body(block, length, position, remaining);
  }
  return false;
}

// Bits per sample: the bits field when it says 8 or 16 (a wrong block
// align must not turn 16-bit samples into 8-bit noise), otherwise what the
// block align gives per channel (24- and 32-bit files, refused later).
int32_t sample_bits(uint32_t channels, uint32_t block_align, uint32_t bits_field) {
  if (channels == 0) return 0;
  if (bits_field == 8 || bits_field == 16) return static_cast<int32_t>(bits_field);
  return static_cast<int32_t>(8 * (block_align / channels));
}

}  // namespace

int32_t parse_wav_header(std::span<const uint8_t> block, WavInfo& info, WavDataChunk* data) {
  if (data) *data = WavDataChunk{};
  const auto count = static_cast<int64_t>(block.size());
  if (count < 8 || !has_id(block.data(), "RIFF")) return 0;
  if (count - 8 < 4 || !has_id(block.data() + 8, "WAVE")) return 0;

  int64_t position = 12;
  int64_t remaining = count - 12;
  uint32_t format_length = 0;
  if (!find_chunk(block, "fmt ", position, remaining, format_length)) return 0;
  if (remaining < 16) return 0;

  const uint8_t* format = block.data() + position;
  const uint32_t tag = read_u16(format);
  info.channels = static_cast<int32_t>(read_u16(format + 2));
  info.rate = static_cast<int32_t>(read_u32(format + 4));
  info.bits = sample_bits(read_u16(format + 2), read_u16(format + 12), read_u16(format + 14));
  info.type = tag == 1 ? 0 : (tag == 7 ? 10 : 1);

  // The offset returned must fit the int32 result; blocks are at most a
  // header read, far below that.
  if (format_length < 16) return static_cast<int32_t>(count);
  skip_body(block, format_length, position, remaining);

  uint32_t data_length = 0;
  if (find_chunk(block, "data", position, remaining, data_length)) {
    if (data) *data = WavDataChunk{true, data_length};
    return static_cast<int32_t>(count - remaining);
  }
  return static_cast<int32_t>(count);
}

int32_t read_wav_header(int fd, WavInfo& info, WavLayout* layout) {
  std::vector<uint8_t> block(WAV_HEADER_READ_LIMIT);
  const ReadResult got = read_full(fd, block);
  if (got.error || got.bytes == 0) return 0;
  block.resize(got.bytes);

  WavDataChunk data;
  const int32_t pcm_start = parse_wav_header(block, info, &data);
  if (pcm_start == 0) return 0;

  std::vector<uint8_t> read_ahead;
  if (::lseek(fd, pcm_start, SEEK_SET) < 0) {
    // A pipe cannot seek back: keep the PCM bytes that the header read took.
    read_ahead.assign(block.begin() + pcm_start, block.end());
  }
  if (layout) {
    layout->pcm_start = pcm_start;
    layout->data = data;
    layout->read_ahead = std::move(read_ahead);
  }
  return 1;
}

}  // namespace velqa::frontend
