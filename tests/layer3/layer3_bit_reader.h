// MSB-first bit reader for checking what the Layer III writers produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velqa::layer3::test {

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t bytes) : data_(data), bits_(8 * bytes) {}
  explicit BitReader(const std::vector<uint8_t>& bytes) : BitReader(bytes.data(), bytes.size()) {}

  // Reads `count` bits (0..32); bits past the end read as 0 and set overrun().
  uint32_t get(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t bit() {
    if (pos_ >= bits_) {
      overrun_ = true;
      ++pos_;
      return 0;
    }
    const uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
    ++pos_;
    return b;
  }
  size_t position() const { return pos_; }
  void seek(size_t bit_position) { pos_ = bit_position; }
  bool overrun() const { return overrun_; }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

}  // namespace velqa::layer3::test
