/*
 * Walks an MPEG audio stream from header to header without decoding it. feed gathers four header
 * bytes, parse checks them, frame_length turns them into a byte count, and the rest of the frame
 * is skipped. The position is kept between calls, so a chunk may end anywhere, even inside a
 * header. A free-format bitrate has to be set before the first such frame is fed.
 */
#include "frontend/frame_counter.h"

#include <algorithm>

namespace velqa::frontend {
namespace {

// The frame header's tables (ISO/IEC 11172-3 and 13818-3), as a reader of
// the stream needs them: sampling rates by [MPEG-1][index] and bitrates in
// kbit/s by [MPEG-1][layer - 1][index - 1] (index 0 is free format, 15 is
// forbidden).
constexpr int32_t SAMPLE_RATES[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
constexpr int32_t BITRATES[2][3][14] = {
    {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}};

struct Header {
  int32_t id = 0;     // 1 MPEG-1, 0 MPEG-2
  int32_t layer = 0;  // 1..3
  int32_t bitrate_index = 0;
  int32_t rate = 0;
  int32_t padding = 0;
};

bool parse(const uint8_t (&h)[4], Header& out) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2
  const int layer_code = (h[1] >> 1) & 3;
  const int rate_index = (h[2] >> 2) & 3;
  if ((version != 3 && version != 2) || layer_code == 0 || rate_index == 3) return false;
  out.id = version == 3 ? 1 : 0;
  out.layer = 4 - layer_code;
  out.bitrate_index = h[2] >> 4;
  out.rate = SAMPLE_RATES[out.id][rate_index];
  out.padding = (h[2] >> 1) & 1;
  return out.bitrate_index != 15;
}

int32_t samples_per_frame(const Header& h) {
  if (h.layer == 1) return 384;
  return h.layer == 3 && h.id == 0 ? 576 : 1152;
}

}  // namespace

int64_t FrameCounter::frame_length() const {
  Header h;
  if (!parse(header_, h)) return 0;
  const int32_t kbps =
      h.bitrate_index == 0 ? free_format_kbps_ : BITRATES[h.id][h.layer - 1][h.bitrate_index - 1];
  if (kbps <= 0) return 0;
  const int64_t bits = int64_t{kbps} * 1000;
  if (h.layer == 1) return (12 * bits / h.rate + h.padding) * 4;
  const int64_t slots = h.layer == 3 && h.id == 0 ? 72 : 144;
  // The division rounds down and the padding adds a byte: Layer III at 128 kbit/s and 44100 Hz
  // gives 144 * 128000 / 44100 = 417 bytes, or 418 with padding.
  return slots * bits / h.rate + h.padding;
}

void FrameCounter::feed(std::span<const uint8_t> bytes) {
  size_t at = 0;
  while (in_step_ && at < bytes.size()) {
    if (skip_ > 0) {
      const auto n = static_cast<size_t>(std::min<int64_t>(skip_, bytes.size() - at));
      skip_ -= static_cast<int64_t>(n);
      at += n;
      continue;
    }
    header_[header_have_++] = bytes[at++];
    if (header_have_ < 4) continue;
    header_have_ = 0;
    const int64_t length = frame_length();
    Header h;
    // A free-format frame without a set bitrate has length 0 and also ends the counting for good.
    if (length < 4 || !parse(header_, h)) {
      in_step_ = false;
      break;
    }
    // The frame counts as soon as its header is complete, so a last frame that is cut short counts
    // in full.
    ++frames_;
    samples_ += samples_per_frame(h);
    rate_ = h.rate;
    skip_ = length - 4;
  }
}

double FrameCounter::seconds() const {
  return rate_ > 0 ? static_cast<double>(samples_) / rate_ : 0.0;
}

}  // namespace velqa::frontend
