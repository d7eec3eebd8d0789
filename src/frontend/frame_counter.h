// Counts the MPEG audio frames of a stream as its bytes go by, and the
// audio time they hold, from the frame headers.
#pragma once

#include <cstdint>
#include <span>

namespace velqa::frontend {

class FrameCounter {
 public:
  // The total bitrate in kbit/s of free-format frames (bitrate index 0),
  // whose header does not say it.
  void set_free_format_bitrate(int32_t kbps) { free_format_kbps_ = kbps; }
  // The next bytes of the stream.
  void feed(std::span<const uint8_t> bytes);
  int64_t frames() const { return frames_; }
  // Seconds of audio in the frames counted.
  double seconds() const;
  // False once something that is no frame header turned up (counting stops).
  bool in_step() const { return in_step_; }

 private:
  // The length in bytes of the frame whose header is header_, 0 if none.
  int64_t frame_length() const;

  int32_t free_format_kbps_ = 0;
  uint8_t header_[4] = {};
  int header_have_ = 0;
  int64_t skip_ = 0;  // bytes of the current frame still to pass
  int64_t frames_ = 0;
  int64_t samples_ = 0;
  int32_t rate_ = 0;
  bool in_step_ = true;
};

}  // namespace velqa::frontend
