// libFuzzer harness for the WAV header parser: any byte block must give a
// PCM start within the block (or 0) and a consistent WavInfo.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "frontend/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 17) return 0;
  velqa::frontend::WavInfo info;
  velqa::frontend::WavDataChunk chunk;
  const int32_t start = velqa::frontend::parse_wav_header(std::span(data, size), info, &chunk);
  if (start < 0 || static_cast<size_t>(start) > size) std::abort();
  if (start > 0 && info.channels == 0 && info.bits != 0) std::abort();
  return 0;
}
