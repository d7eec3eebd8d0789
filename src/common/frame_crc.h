// The CRC-16 that protects MPEG audio frames: generator x^16 + x^15 + x^2 + 1
// (0x8005), register starting at all ones, bits taken most significant
// first, the result stored big-endian in the two bytes behind the header.
// It covers the last 16 bits of the header and then the frame's protected
// bits from byte 6 on (Layer I: the allocation; Layer II: the allocation and
// scalefactor selection; Layer III: the side information).
#pragma once

#include <cstdint>

namespace velqa::common {

// Bytes a protected frame carries between its header and its body.
inline constexpr int32_t FRAME_CRC_BYTES = 2;

// The CRC of the frame at `frame` (header, 2 CRC bytes, body) over the
// header's last 16 bits and the first `protected_bits` bits of the body.
uint16_t frame_crc(const uint8_t* frame, int32_t protected_bits);

// Computes the CRC and stores it at frame[4..5].
void write_frame_crc(uint8_t* frame, int32_t protected_bits);

}  // namespace velqa::common
