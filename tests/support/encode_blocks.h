// Test helper: the program's driver loop over a whole input held in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "velqa/velqa.h"

namespace velqa::test {

// Calls encoder_frame while `need` bytes remain and returns what it wrote.
// Every call must keep its promises (it takes 1..need bytes and writes at
// most FRAME_OUTPUT_ROOM); a call that breaks one is a test failure and ends
// the loop. `taken` receives the input bytes consumed.
inline std::vector<uint8_t> encode_blocks(Encoder& encoder, int32_t need,
                                          std::span<const uint8_t> input, size_t* taken = nullptr) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  size_t pos = 0;
  while (input.size() - pos >= static_cast<size_t>(need)) {
    const CountPair r = encoder_frame(encoder, input.subspan(pos), out);
    const uint32_t consumed = consumed_bytes(r);
    if (consumed == 0 || consumed > static_cast<uint32_t>(need) ||
        produced_bytes(r) > FRAME_OUTPUT_ROOM) {
      ADD_FAILURE() << "encoder_frame consumed " << consumed << " of " << need
                    << " bytes and wrote " << produced_bytes(r);
      break;
    }
    pos += consumed;
    stream.insert(stream.end(), out.begin(), out.begin() + produced_bytes(r));
  }
  if (taken) *taken = pos;
  return stream;
}

// The rest of a stream on an encoder already set up: encode_blocks over
// every whole block of `input`, then encoder_flush with what is left until
// it writes nothing.
inline std::vector<uint8_t> encode_to_end(Encoder& encoder, int32_t need,
                                          std::span<const uint8_t> input) {
  size_t taken = 0;
  std::vector<uint8_t> stream = encode_blocks(encoder, need, input, &taken);
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  std::span<const uint8_t> rest = input.subspan(taken);
  while (const uint32_t n = encoder_flush(encoder, rest, out)) {
    stream.insert(stream.end(), out.begin(), out.begin() + n);
    rest = {};
  }
  return stream;
}

// A whole stream through the public entries: set up, encoder_frame over
// every whole block of `pcm` (interleaved 16-bit), encoder_flush with the
// rest until it writes nothing. Empty (and a test failure) when the set-up
// is refused.
inline std::vector<uint8_t> encode_stream(const EncodeConfig& config,
                                          const std::vector<int16_t>& pcm, int32_t algor_select = 0,
                                          int32_t mono_downmix = 0) {
  std::vector<uint8_t> input(pcm.size() * 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const auto v = static_cast<uint16_t>(pcm[i]);
    input[2 * i] = static_cast<uint8_t>(v & 0xFF);
    input[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  Encoder encoder;
  const int32_t need = encoder_init(encoder, config, 0, algor_select, mono_downmix);
  if (need <= 0) {
    ADD_FAILURE() << "encoder_init refused: " << status_string(encoder_status(encoder));
    return {};
  }
  return encode_to_end(encoder, need, input);
}

}  // namespace velqa::test
