// The PCM bytes of a WAV input: bytes the header read already took from an
// unseekable input first, then the descriptor, optionally limited to the
// data chunk's declared length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frontend/posix_io.h"
#include "frontend/wav_reader.h"

namespace velqa::frontend {

// The number of PCM bytes to read, or none for "to the end of the file".
// The declared data length is honoured when it is non-zero, not 0xFFFFFFFF
// (the value of streaming writers) and ends within the file; `file_size` is
// negative when the size is unknown (a pipe), in which case a plausible
// length is honoured as well. Chunks behind the data are then never read as
// audio. A 32-bit length cannot state more than 4 GiB, and writers of larger
// files store it modulo 2^32: when the file holds whole multiples of 2^32
// bytes more than stated, they are audio too.
std::optional<uint64_t> pcm_byte_limit(const WavLayout& layout, int64_t file_size);

// Where the driver takes the PCM bytes it codes from.
class PcmInput {
 public:
  virtual ~PcmInput() = default;
  // Fills `buffer` as far as the input allows; fewer bytes only at the end
  // of the input or after an error.
  virtual ReadResult read(std::span<uint8_t> buffer) = 0;
};

class PcmSource final : public PcmInput {
 public:
  PcmSource(int fd, std::vector<uint8_t> read_ahead, std::optional<uint64_t> limit,
            ReadFn read_fd = read_full);

  // Fills `buffer` as far as the input allows, cut to the bytes left under a
  // limit (an odd count at the end is a whole 8-bit sample; the driver drops
  // half a 16-bit one).
  ReadResult read(std::span<uint8_t> buffer) override;

 private:
  int fd_;
  ReadFn read_fd_;
  std::vector<uint8_t> read_ahead_;
  size_t read_ahead_used_ = 0;
  std::optional<uint64_t> remaining_;
};

}  // namespace velqa::frontend
