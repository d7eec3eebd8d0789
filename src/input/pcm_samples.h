// One stored sample, read at any alignment: the input stage, the rate
// converter and the float converter read the caller's bytes through these.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velqa::input {

// A signed 16-bit little-endian sample.
inline int32_t read_s16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// A 32-bit float sample in native byte order, clipped to full scale +-1.0;
// NaN reads as 0.
inline float read_float_clipped(const uint8_t* p) {
  float x = 0.0f;
  std::memcpy(&x, p, sizeof x);
  return std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
}

}  // namespace velqa::input
