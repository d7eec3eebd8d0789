/*
 * Shifts header bytes 2 and 3 and then the protected body bits through a 16-bit register, and
 * stores the result between header and body.
 */
#include "common/frame_crc.h"

namespace velqa::common {

namespace {

constexpr uint32_t GENERATOR = 0x8005;

// Feeds the top `count` bits of `byte` (1..8), most significant first.
inline uint32_t feed_bits(uint32_t crc, uint32_t byte, int32_t count) {
  for (int32_t i = 7; i > 7 - count; --i) {
    const uint32_t top = ((crc >> 15) ^ (byte >> i)) & 1u;
    crc = (crc << 1) & 0xFFFFu;
    if (top) crc ^= GENERATOR;
  }
  return crc;
}

}  // namespace

uint16_t frame_crc(const uint8_t* frame, int32_t protected_bits) {
  uint32_t crc = 0xFFFF;
  crc = feed_bits(crc, frame[2], 8);
  crc = feed_bits(crc, frame[3], 8);
  const uint8_t* body = frame + 4 + FRAME_CRC_BYTES;
  for (int32_t i = 0; i < protected_bits / 8; ++i) crc = feed_bits(crc, body[i], 8);
  // With 12 protected bits, body[0] goes in whole and then the top 4 bits of body[1].
  if (protected_bits % 8 != 0) crc = feed_bits(crc, body[protected_bits / 8], protected_bits % 8);
  return static_cast<uint16_t>(crc);
}

void write_frame_crc(uint8_t* frame, int32_t protected_bits) {
  // Bytes 4 and 5 are not summed themselves, but the header and protected bits must be final.
  const uint16_t crc = frame_crc(frame, protected_bits);
  frame[4] = static_cast<uint8_t>(crc >> 8);
  frame[5] = static_cast<uint8_t>(crc & 0xFF);
}

}  // namespace velqa::common
