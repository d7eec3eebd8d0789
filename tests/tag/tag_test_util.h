// Tag tests' helpers: a whole stream through the C++ interface with its
// finished tag frame written over the placeholder, a test signal, and the
// lag between two signals.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa::test {

struct TaggedEncode {
  int32_t need = 0;
  std::vector<uint8_t> stream;      // the finished tag frame in place of the placeholder
  std::vector<uint8_t> as_written;  // the bytes the calls wrote
  std::vector<uint8_t> tag_frame;   // encoder_tag_frame after the flush (empty: none)
  GaplessInfo info;                 // after the flush
  GaplessInfo info_at_start;        // right after encoder_init
};

// Encodes `pcm` (whole blocks, then the flush with the rest), then asks for
// the tag frame and writes it over the stream's first bytes.
inline TaggedEncode encode_tagged(const EncodeConfig& config, std::span<const uint8_t> pcm,
                                  int32_t width_flag = 0, int32_t algor_select = 0,
                                  int32_t mono_downmix = 0) {
  TaggedEncode r;
  Encoder enc;
  r.need = encoder_init(enc, config, width_flag, algor_select, mono_downmix);
  if (r.need <= 0) {
    ADD_FAILURE() << "encoder_init: " << status_string(encoder_status(enc));
    return r;
  }
  encoder_gapless_info(enc, r.info_at_start);
  size_t taken = 0;
  r.as_written = encode_blocks(enc, r.need, pcm, &taken);
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  std::span<const uint8_t> rest = pcm.subspan(taken);
  for (int calls = 0;; ++calls) {
    const uint32_t n = encoder_flush(enc, rest, out);
    EXPECT_EQ(encoder_status(enc), EncoderStatus::kOk);
    if (n == 0 || calls > 100000) break;
    r.as_written.insert(r.as_written.end(), out.begin(), out.begin() + n);
    rest = {};
  }
  const uint32_t tag_bytes = encoder_tag_frame(enc, out);
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kOk);
  r.tag_frame.assign(out.begin(), out.begin() + tag_bytes);
  encoder_gapless_info(enc, r.info);
  r.stream = r.as_written;
  if (tag_bytes > r.stream.size()) {
    ADD_FAILURE() << "tag frame of " << tag_bytes << " bytes, stream of " << r.stream.size();
  } else {
    std::copy(r.tag_frame.begin(), r.tag_frame.end(), r.stream.begin());
  }
  return r;
}

// `frames` sample frames of a 440 Hz tone under white noise (the noise gives
// the cross-correlation one sharp peak), the right channel its own noise.
inline std::vector<int16_t> tone_and_noise(size_t frames, int channels, int rate,
                                           uint32_t seed = 12345u) {
  std::vector<int16_t> s(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    for (int ch = 0; ch < channels; ++ch) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 6000.0;
      const double tone = 8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate);
      s[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)] =
          static_cast<int16_t>(std::lround(tone + noise));
    }
  }
  return s;
}

// Channel `ch` of interleaved samples.
template <typename T>
std::vector<double> channel(const std::vector<T>& interleaved, int channels, int ch) {
  std::vector<double> out;
  for (size_t i = static_cast<size_t>(ch); i < interleaved.size();
       i += static_cast<size_t>(channels))
    out.push_back(static_cast<double>(interleaved[i]));
  return out;
}

// The shift of `decoded` against `reference` (positive: decoded lags) within
// -max_lag..max_lag at which their normalised cross-correlation peaks, among
// the lags that overlap at least half of `reference`.
inline int best_lag(const std::vector<double>& reference, const std::vector<double>& decoded,
                    int max_lag, double* peak = nullptr) {
  int best = 0;
  double best_c = -2.0;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    size_t overlap = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j < 0 || j >= static_cast<long>(decoded.size())) continue;
      ++overlap;
      xy += reference[i] * decoded[static_cast<size_t>(j)];
      xx += reference[i] * reference[i];
      yy += decoded[static_cast<size_t>(j)] * decoded[static_cast<size_t>(j)];
    }
    // A lag that leaves less than half the reference overlapping proves nothing.
    if (2 * overlap < reference.size()) continue;
    const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1.0;
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  if (peak) *peak = best_c;
  return best;
}

}  // namespace velqa::test
