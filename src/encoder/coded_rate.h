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

// (passband_hz * 64 + coded_rate / 2) / coded_rate, capped at 30.
int32_t passband_subbands(int32_t passband_hz, int32_t coded_rate);

}  // namespace velqa::encoder
