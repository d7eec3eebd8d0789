// Choice of the coded sample rate for an input rate, and the subband count of a
// converter passband.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velqa::encoder {

// The MPEG-2 low-sampling-frequency rates, then the MPEG-1 rates.
inline constexpr std::array<int32_t, 6> CODED_RATES = {22050, 24000, 16000, 44100, 48000, 32000};
inline constexpr std::span<const int32_t> MPEG2_RATES{CODED_RATES.data(), 3};
inline constexpr std::span<const int32_t> MPEG1_RATES{CODED_RATES.data() + 3, 3};
inline constexpr std::span<const int32_t> ALL_CODED_RATES{CODED_RATES};

// The list element closest to `target`; on a tie the earlier element wins.
int32_t nearest_rate(std::span<const int32_t> list, int32_t target);

// Coded rate for input `rate` under `algor_select` (negative counts as 0; 0
// tracks the input, 1 MPEG-1, 2 MPEG-2, anything else an exact coded rate in
// Hz). Returns 0 when an explicit rate is not one of CODED_RATES.
int32_t choose_coded_rate(int32_t rate, int32_t algor_select);

// Rates the float entry takes (the integer entries take 8000..48000 Hz).
inline constexpr int32_t FLOAT_RATE_MIN = 1000;
inline constexpr int32_t FLOAT_RATE_MAX = 768000;

// The rate within 8000..48000 Hz that stands for `rate`: the rate itself
// when it lies there, otherwise the MPEG rate (8, 11.025, 12, 16, 22.05, 24,
// 32, 44.1 or 48 kHz) whose ratio to it is nearest to a power of two, the
// nearest of those on a tie: 88.2 and 176.4 kHz give 44.1 kHz, 96 and 192
// kHz 48 kHz, 64 kHz 32 kHz, 6 kHz 12 kHz. Its coded rate is the one chosen
// for a rate outside the range.
int32_t family_rate(int32_t rate);

// (passband_hz * 64 + coded_rate / 2) / coded_rate, capped at 30.
int32_t passband_subbands(int32_t passband_hz, int32_t coded_rate);

}  // namespace velqa::encoder
