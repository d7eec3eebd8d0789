#include "input/float_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "input/input_stage.h"
#include "input/pcm_samples.h"

namespace velqa::input {
namespace {

float sample_at(const uint8_t* p, PcmFormat format) {
  switch (format) {
    case PcmFormat::kUnsigned8:
      return (static_cast<float>(p[0]) - 128.0f) * (1.0f / 128.0f);
    case PcmFormat::kSigned16:
      return static_cast<float>(read_s16(p)) * (1.0f / 32768.0f);
    case PcmFormat::kFloat32:
      break;
  }
  return read_float_clipped(p);
}

}  // namespace

void SoxrDeleter::operator()(soxr* resampler) const { soxr_delete(resampler); }

int32_t FloatConverter::init(int32_t rate_in, int32_t channels_in, PcmFormat format,
                             int32_t rate_out, int32_t channels_out) {
  *this = FloatConverter{};
  if (rate_in <= 0 || rate_out <= 0 || channels_in < 1 || channels_in > 2) return 0;
  if (channels_out < 1 || channels_out > channels_in) return 0;
  format_ = format;
  channels_in_ = channels_in;
  channels_out_ = channels_out;
  frame_bytes_ = pcm_bytes(format) * channels_in;
  ratio_ = static_cast<double>(rate_out) / rate_in;
  piece_frames_ =
      std::clamp(static_cast<int32_t>(CALL_SAMPLES / (2 * std::ceil(ratio_))), 1, PIECE_FRAMES);
  piece_.assign(static_cast<size_t>(piece_frames_ * channels_out), 0.0f);
  // libsoxr's very high quality recipe passes 91.3 % of the lower Nyquist
  // frequency.
  passband_hz_ = static_cast<int32_t>(0.913 * 0.5 * std::min(rate_in, rate_out));
  if (rate_in == rate_out) {
    static_assert(CALL_SAMPLES % PIECE_FRAMES == 0);
    need_frames_ = CALL_SAMPLES;
    passband_hz_ = rate_in / 2;
    return need_frames_ * frame_bytes_;
  }
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  resampler_.reset(soxr_create(rate_in, rate_out, static_cast<unsigned>(channels_out), &error, &io,
                               &quality, &runtime));
  if (error != nullptr || !resampler_ || !measure_need()) {
    resampler_.reset();
    return 0;
  }
  return need_frames_ * frame_bytes_;
}

// Runs the resampler on silence in the pieces a call feeds and finds how far
// its output falls behind the input's time (in output samples) at worst;
// one call then needs what covers a call's output plus that lag, plus a
// piece. The resampler is cleared afterwards, the same as new.
bool FloatConverter::measure_need() {
  std::fill(piece_.begin(), piece_.end(), 0.0f);
  std::vector<float> out(
      static_cast<size_t>((piece_frames_ * std::ceil(ratio_) + 8192) * channels_out_));
  const size_t out_frames = out.size() / static_cast<size_t>(channels_out_);
  int64_t total_in = 0;
  int64_t total_out = 0;
  double worst_lag = 0.0;
  // Long enough for the block pattern to repeat many times.
  const int64_t horizon = 64 * CALL_SAMPLES + static_cast<int64_t>(65536 * ratio_);
  while (total_out < horizon) {
    size_t used = 0;
    size_t made = 0;
    if (soxr_process(resampler_.get(), piece_.data(), piece_frames_, &used, out.data(), out_frames,
                     &made) != nullptr) {
      return false;
    }
    total_in += static_cast<int64_t>(used);
    total_out += static_cast<int64_t>(made);
    worst_lag = std::max(worst_lag,
                         static_cast<double>(total_in) * ratio_ - static_cast<double>(total_out));
    if (used == 0 && made == 0) return false;
  }
  if (soxr_clear(resampler_.get()) != nullptr) return false;
  need_frames_ = static_cast<int32_t>(std::ceil((CALL_SAMPLES + worst_lag + 1.0) / ratio_)) +
                 2 * piece_frames_;
  fifo_.assign(static_cast<size_t>(
                   (2 * CALL_SAMPLES + 2 * worst_lag + piece_frames_ * std::ceil(ratio_) + 8192) *
                   channels_out_),
               0.0f);
  return true;
}

void FloatConverter::load_piece(const uint8_t* input, int32_t frames) {
  const int32_t width = pcm_bytes(format_);
  for (int32_t n = 0; n < frames; ++n) {
    const uint8_t* frame = input + static_cast<ptrdiff_t>(n) * frame_bytes_;
    if (channels_in_ == 1) {
      piece_[static_cast<size_t>(n)] = sample_at(frame, format_);
    } else if (channels_out_ == 1) {
      piece_[static_cast<size_t>(n)] =
          0.5f * (sample_at(frame, format_) + sample_at(frame + width, format_));
    } else {
      piece_[static_cast<size_t>(2 * n)] = sample_at(frame, format_);
      piece_[static_cast<size_t>(2 * n + 1)] = sample_at(frame + width, format_);
    }
  }
}

CountPair FloatConverter::convert(const uint8_t* input, uint8_t* output) {
  const auto call_values = static_cast<size_t>(CALL_SAMPLES * channels_out_);
  if (!resampler_) {
    // Same rate: the samples as floats, a stereo input mixed to mono.
    for (int32_t done = 0; done < CALL_SAMPLES; done += piece_frames_) {
      load_piece(input + static_cast<ptrdiff_t>(done) * frame_bytes_, piece_frames_);
      std::memcpy(output + static_cast<ptrdiff_t>(done) * channels_out_ * 4, piece_.data(),
                  piece_.size() * sizeof(float));
    }
    return make_count_pair(static_cast<uint32_t>(CALL_SAMPLES * frame_bytes_),
                           static_cast<uint32_t>(call_values * sizeof(float)));
  }
  int32_t consumed = 0;
  const size_t fifo_capacity = fifo_.size() / static_cast<size_t>(channels_out_);
  // At least one piece a call, so that every call takes input (a caller
  // sees a call that takes none as no progress); a piece yields at most half
  // a call's samples, so the store cannot grow.
  while ((fifo_frames_ < static_cast<size_t>(CALL_SAMPLES) || consumed == 0) &&
         consumed + piece_frames_ <= need_frames_) {
    load_piece(input + static_cast<ptrdiff_t>(consumed) * frame_bytes_, piece_frames_);
    size_t fed = 0;
    while (fed < static_cast<size_t>(piece_frames_)) {
      size_t used = 0;
      size_t made = 0;
      soxr_process(resampler_.get(), piece_.data() + fed * static_cast<size_t>(channels_out_),
                   piece_frames_ - fed, &used,
                   fifo_.data() + fifo_frames_ * static_cast<size_t>(channels_out_),
                   fifo_capacity - fifo_frames_, &made);
      fed += used;
      fifo_frames_ += made;
      if (used == 0 && made == 0) break;  // cannot happen with the room measured at set-up
    }
    consumed += piece_frames_;
  }
  // The set-up's measure makes the output complete; were it not, silence
  // would fill the call rather than reading past the input.
  if (fifo_frames_ < static_cast<size_t>(CALL_SAMPLES)) {
    std::fill(fifo_.begin() + static_cast<ptrdiff_t>(fifo_frames_ * channels_out_),
              fifo_.begin() + static_cast<ptrdiff_t>(call_values), 0.0f);
    fifo_frames_ = CALL_SAMPLES;
  }
  std::memcpy(output, fifo_.data(), call_values * sizeof(float));
  fifo_frames_ -= CALL_SAMPLES;
  std::memmove(fifo_.data(), fifo_.data() + call_values,
               fifo_frames_ * static_cast<size_t>(channels_out_) * sizeof(float));
  return make_count_pair(static_cast<uint32_t>(consumed * frame_bytes_),
                         static_cast<uint32_t>(call_values * sizeof(float)));
}

}  // namespace velqa::input
