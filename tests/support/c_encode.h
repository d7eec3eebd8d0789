// Test helper: the C interface's driver loop over a whole input held in
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velqa/velqa_c.h"

namespace velqa::test {

// A whole stream through the C interface on an encoder already set up:
// velqa_encode over every whole block of `pcm`, then velqa_flush with the
// rest until it writes nothing. Empty when a call returns another status
// than VELQA_STATUS_OK (which `status` receives; VELQA_STATUS_OK when every
// call went through) or an encode call takes nothing.
inline std::vector<uint8_t> c_encode_to_end(velqa_encoder* enc, std::span<const uint8_t> pcm,
                                            velqa_status* status = nullptr) {
  velqa_status dummy = VELQA_STATUS_OK;
  velqa_status& s = status ? *status : dummy;
  s = VELQA_STATUS_OK;
  const size_t need = velqa_input_block_bytes(enc);
  std::vector<uint8_t> stream, out(velqa_output_room());
  size_t pos = 0, consumed = 0, produced = 0;
  while (need > 0 && pcm.size() - pos >= need) {
    s = velqa_encode(enc, pcm.data() + pos, need, out.data(), out.size(), &consumed, &produced);
    if (s != VELQA_STATUS_OK || consumed == 0) return {};
    pos += consumed;
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
  }
  const uint8_t* rest = pcm.data() + pos;
  size_t rest_size = pcm.size() - pos;
  do {
    s = velqa_flush(enc, rest, rest_size, out.data(), out.size(), &produced);
    if (s != VELQA_STATUS_OK) return {};
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
    rest = nullptr;
    rest_size = 0;
  } while (produced > 0);
  return stream;
}

}  // namespace velqa::test
