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

}  // namespace velqa::test
