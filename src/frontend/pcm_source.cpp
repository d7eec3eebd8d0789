/*
 * Decides how many PCM bytes belong to the audio and delivers them in order. The limit given to
 * PcmSource shrinks with each read; without one, reading goes on until the descriptor ends.
 */
#include "frontend/pcm_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velqa::frontend {

std::optional<uint64_t> pcm_byte_limit(const WavLayout& layout, int64_t file_size) {
  const WavDataChunk& data = layout.data;
  if (!data.found || data.length == 0 || data.length == 0xFFFFFFFFu) return std::nullopt;
  if (file_size < 0) return data.length;
  const auto start = static_cast<uint64_t>(layout.pcm_start);
  const auto size = static_cast<uint64_t>(file_size);
  // Testing size against start first keeps the unsigned subtraction from wrapping.
  if (size < start || size - start < data.length) return std::nullopt;
  const uint64_t beyond = size - start - data.length;
  // The shifts drop a remainder below 2^32, such as trailing chunks. With start 44, length 1000
  // and size 4294968340, beyond is 4294967296 and the limit 4294968296.
  return data.length + (beyond >> 32 << 32);
}

PcmSource::PcmSource(int fd, std::vector<uint8_t> read_ahead, std::optional<uint64_t> limit,
                     ReadFn read_fd)
    : fd_(fd), read_fd_(read_fd), read_ahead_(std::move(read_ahead)), remaining_(limit) {}

ReadResult PcmSource::read(std::span<uint8_t> buffer) {
  size_t want = buffer.size();
  if (remaining_) want = static_cast<size_t>(std::min<uint64_t>(want, *remaining_));

  ReadResult result;
  const size_t from_ahead = std::min(want, read_ahead_.size() - read_ahead_used_);
  if (from_ahead > 0) {
    std::memcpy(buffer.data(), read_ahead_.data() + read_ahead_used_, from_ahead);
    read_ahead_used_ += from_ahead;
    result.bytes = from_ahead;
  }
  // The descriptor is touched only once the read-ahead bytes run out within this request.
  if (result.bytes < want) {
    const ReadResult more = read_fd_(fd_, buffer.subspan(result.bytes, want - result.bytes));
    result.bytes += more.bytes;
    result.error = more.error;
    result.stopped = more.stopped;
  }
  // Counts bytes delivered, not requested, so a short read does not use up the limit.
  if (remaining_) *remaining_ -= result.bytes;
  return result;
}

}  // namespace velqa::frontend
