// Conversion to float samples at the coded rate, with libsoxr's very high
// quality recipe where the rates differ: the quality coder's resampler, and
// every conversion of float input. 8-bit, 16-bit or float samples, mono or
// stereo, into 1152 float samples (full scale +-1.0) per output channel per
// call; a stereo input coded as mono is the mean of its channels.
//
// libsoxr's output is aligned with its input (its filter's delay is taken
// out), but it comes in blocks: a call feeds the input in pieces until a
// whole call's output is there, so the input one call consumes varies, and
// the most it may need is found at set-up by running the resampler on
// silence.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "velqa/velqa.h"

struct soxr;

namespace velqa::input {

// How the caller's samples are stored: unsigned 8-bit, signed 16-bit
// little-endian, or 32-bit float in native byte order (full scale +-1.0,
// clipped to it; NaN reads as 0).
enum class PcmFormat : uint8_t { kUnsigned8, kSigned16, kFloat32 };
constexpr int32_t pcm_bytes(PcmFormat format) {
  return format == PcmFormat::kUnsigned8 ? 1 : (format == PcmFormat::kSigned16 ? 2 : 4);
}

struct SoxrDeleter {
  void operator()(soxr* resampler) const;
};

class FloatConverter {
 public:
  // Input frames fed to the resampler at a time, at most: fewer where one
  // piece would yield half a call's output or more.
  static constexpr int32_t PIECE_FRAMES = 128;

  // Sets the conversion up. Returns the input bytes one call may read at
  // most, or 0 when the rates, channels or the resampler are refused.
  int32_t init(int32_t rate_in, int32_t channels_in, PcmFormat format, int32_t rate_out,
               int32_t channels_out);

  // One call: reads at `input` (the returned count of bytes or more must be
  // there; any alignment) and writes 1152 float samples per output channel,
  // interleaved, at `output`. Returns the bytes consumed and written.
  CountPair convert(const uint8_t* input, uint8_t* output);

  // The frequency below which the conversion passes the signal, Hz.
  int32_t passband_hz() const { return passband_hz_; }
  bool resampling() const { return resampler_ != nullptr; }

 private:
  // Converts `frames` input frames at `input` into piece_ (output channels).
  void load_piece(const uint8_t* input, int32_t frames);
  bool measure_need();

  std::unique_ptr<soxr, SoxrDeleter> resampler_;
  PcmFormat format_ = PcmFormat::kSigned16;
  int32_t channels_in_ = 0;
  int32_t channels_out_ = 0;
  int32_t frame_bytes_ = 0;
  double ratio_ = 1.0;  // output samples per input sample
  int32_t need_frames_ = 0;
  int32_t piece_frames_ = PIECE_FRAMES;
  int32_t passband_hz_ = 0;
  std::vector<float> piece_;  // one piece of input, as floats of the output channels
  std::vector<float> fifo_;   // resampled frames not yet handed out
  size_t fifo_frames_ = 0;
};

}  // namespace velqa::input
