// Layer I/II set-up rules: the derived values that layer12_setup computes
// from the stream parameters.
#pragma once

#include <array>
#include <cstdint>

namespace velqa::layer12 {

// Coded subbands that a budget of `bits` per frame supports: about one
// subband per 80 bits per channel, at least the subbands up to about 2250 Hz,
// at most 30.
int32_t subbands_for_rate(int32_t fs, int32_t bits, int32_t mode);

// Subbands that a bandwidth in Hz covers (below 1000 Hz counts as 1000).
int32_t bandwidth_subbands(int32_t bandwidth_hz, int32_t fs);

// min(1, trunc(total x MODE_RATE_FACTOR[mode]) / 32 + 0.25).
float low_rate_factor_for(int32_t total_bitrate, int32_t mode);

// The high-frequency penalty of low rates, per entry (hundredths of a dB),
// and the first entry it applies to (64: none).
struct HfPenalty {
  std::array<int32_t, 60> penalty{};
  int32_t start = 64;
};
HfPenalty build_hf_penalty(int32_t total_bitrate, int32_t mode, int32_t fs);

// Model passes per call: a negative request means 1, 2 below 32000 Hz, 0 at
// 16 kbit/s or less; the result is kept within 0..2.
int32_t npass_for(int32_t requested, int32_t fs, int32_t total_bitrate);

}  // namespace velqa::layer12
