// Small RIFF/WAVE byte fixtures built in code for the reader tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velqa::frontend::fixtures {

inline void put_u16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}
// Byte by byte: GCC 12 misjudges a 4-byte range insert here (-Wstringop-overflow).
inline void put_id(std::vector<uint8_t>& out, const char* id) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(id[i]));
}

struct Chunk {
  std::string id;
  std::vector<uint8_t> body;
  std::optional<uint32_t> declared_length = std::nullopt;  // default: the body's size
};

// A format chunk body: tag, channels, rate, byte rate, block align, bits,
// then `extra` zero bytes (18 and 40 byte extended formats).
inline std::vector<uint8_t> format_body(uint32_t tag, uint32_t channels, uint32_t rate,
                                        uint32_t block_align, uint32_t bits, size_t extra = 0) {
  std::vector<uint8_t> b;
  put_u16(b, tag);
  put_u16(b, channels);
  put_u32(b, rate);
  put_u32(b, rate * block_align);
  put_u16(b, block_align);
  put_u16(b, bits);
  b.resize(b.size() + extra, 0);
  return b;
}

inline Chunk fmt16(uint32_t channels = 2, uint32_t rate = 44100, uint32_t bits = 16) {
  return {"fmt ", format_body(1, channels, rate, channels * bits / 8, bits)};
}
inline Chunk data_chunk(size_t bytes, std::optional<uint32_t> declared = std::nullopt) {
  std::vector<uint8_t> body(bytes);
  for (size_t i = 0; i < bytes; ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
  return {"data", body, declared};
}
inline Chunk list_chunk(size_t bytes) { return {"LIST", std::vector<uint8_t>(bytes, 'm')}; }

inline std::vector<uint8_t> riff(const std::vector<Chunk>& chunks, const char* riff_id = "RIFF",
                                 const char* wave_id = "WAVE") {
  std::vector<uint8_t> out;
  put_id(out, riff_id);
  put_u32(out, 0);  // not used by the reader
  put_id(out, wave_id);
  for (const Chunk& c : chunks) {
    put_id(out, c.id.c_str());
    put_u32(out, c.declared_length.value_or(static_cast<uint32_t>(c.body.size())));
    out.insert(out.end(), c.body.begin(), c.body.end());
  }
  const uint32_t riff_length = static_cast<uint32_t>(out.size() - 8);
  std::memcpy(out.data() + 4, &riff_length, 4);  // little-endian hosts only matter here
  return out;
}

}  // namespace velqa::frontend::fixtures
