// Coded sample rate choice.
#include "encoder/coded_rate.h"

#include <cmath>
#include <cstdlib>

namespace velqa::encoder {

int32_t nearest_rate(std::span<const int32_t> list, int32_t target) {
  // The list must hold at least one element, since the first is read unconditionally.
  int32_t best = list[0];
  for (int32_t candidate : list.subspan(1)) {
    if (std::abs(candidate - target) < std::abs(best - target)) best = candidate;
  }
  return best;
}

int32_t choose_coded_rate(int32_t rate, int32_t algor_select) {
  if (algor_select < 0) algor_select = 0;
  switch (algor_select) {
    case 0:
      // Exact doubling wins over mere closeness: 11025 gives 22050, although 16000 is the nearer
      // coded rate.
      if (rate < 16000 && nearest_rate(MPEG2_RATES, 2 * rate) == 2 * rate) return 2 * rate;
      return nearest_rate(ALL_CODED_RATES, rate);
    case 1:
      // Quadrupling is tried before doubling, so 11025 becomes 44100 instead of the nearest MPEG-1
      // rate, 32000.
      if (rate < 16000 && nearest_rate(MPEG1_RATES, 4 * rate) == 4 * rate) return 4 * rate;
      if (rate < 32000 && nearest_rate(MPEG1_RATES, 2 * rate) == 2 * rate) return 2 * rate;
      return nearest_rate(MPEG1_RATES, rate);
    case 2:
      if (rate < 16000 && nearest_rate(MPEG2_RATES, 2 * rate) == 2 * rate) return 2 * rate;
      // Comparing with the full rate rejects odd inputs that the integer halving truncates: 44100
      // gives 22050, but 44101 falls through to 24000.
      if (rate > 24000 && 2 * nearest_rate(MPEG2_RATES, rate / 2) == rate) return rate / 2;
      return nearest_rate(MPEG2_RATES, rate);
    default: {
      const int32_t coded = nearest_rate(ALL_CODED_RATES, algor_select);
      // The zero makes set_up fail with kCodedRateUnsupported; 44000, for instance, is not rounded
      // to 44100.
      return coded == algor_select ? coded : 0;
    }
  }
}

int32_t family_rate(int32_t rate) {
  if (rate <= 0 || (rate >= 8000 && rate <= 48000)) return rate;
  static constexpr std::array<int32_t, 9> MPEG_RATES = {8000,  11025, 12000, 16000, 22050,
                                                        24000, 32000, 44100, 48000};
  int32_t best = MPEG_RATES[0];
  double best_off = 1.0;
  double best_span = 0.0;
  for (const int32_t candidate : MPEG_RATES) {
    const double octaves = std::log2(static_cast<double>(rate) / candidate);
    // Distance from a whole number of octaves, at most 0.5, so the first candidate always replaces
    // the initial 1.0. For 96000, candidates 12000, 24000 and 48000 all score 0, and the smallest
    // span picks 48000.
    const double off = std::fabs(octaves - std::round(octaves));
    const double span = std::fabs(octaves);
    // Ratios closer than a part in 10^6 to each other count as the same.
    if (off < best_off - 1e-6 || (std::fabs(off - best_off) <= 1e-6 && span < best_span)) {
      best = candidate;
      best_off = off;
      best_span = span;
    }
  }
  return best;
}

int32_t passband_subbands(int32_t passband_hz, int32_t coded_rate) {
  if (coded_rate <= 0) return 0;
  // A subband is coded_rate / 64 Hz wide, and adding half the divisor rounds to nearest: 20000 Hz
  // at 48000 is 26.67, giving 27.
  const int32_t subbands = (passband_hz * 64 + coded_rate / 2) / coded_rate;
  return subbands > 30 ? 30 : subbands;
}

}  // namespace velqa::encoder
