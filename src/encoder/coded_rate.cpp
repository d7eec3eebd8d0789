// Coded sample rate choice.
#include "encoder/coded_rate.h"

#include <cstdlib>

namespace velqa::encoder {

// Picks the rate to code at and converts a passband into subbands. choose_coded_rate prefers an
// exact multiple or half of the input rate and otherwise falls back on the nearest listed rate;
// nearest_rate needs a non-empty list and keeps the earlier entry on a tie.
int32_t nearest_rate(std::span<const int32_t> list, int32_t target) {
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
      if (rate < 16000 && nearest_rate(MPEG2_RATES, 2 * rate) == 2 * rate) return 2 * rate;
      return nearest_rate(ALL_CODED_RATES, rate);
    case 1:
      if (rate < 16000 && nearest_rate(MPEG1_RATES, 4 * rate) == 4 * rate) return 4 * rate;
      if (rate < 32000 && nearest_rate(MPEG1_RATES, 2 * rate) == 2 * rate) return 2 * rate;
      return nearest_rate(MPEG1_RATES, rate);
    case 2:
      if (rate < 16000 && nearest_rate(MPEG2_RATES, 2 * rate) == 2 * rate) return 2 * rate;
      // Doubling the result rejects odd rates, whose half was rounded down.
      if (rate > 24000 && 2 * nearest_rate(MPEG2_RATES, rate / 2) == rate) return rate / 2;
      return nearest_rate(MPEG2_RATES, rate);
    default: {
      const int32_t coded = nearest_rate(ALL_CODED_RATES, algor_select);
      // A larger algor_select is itself the wanted rate, and 0 reports that it is not a listed
      // one.
      return coded == algor_select ? coded : 0;
    }
  }
}

int32_t passband_subbands(int32_t passband_hz, int32_t coded_rate) {
  if (coded_rate <= 0) return 0;
  // A subband is coded_rate / 64 wide, rounded to nearest here: 16000 Hz at 44100 gives 23.
  const int32_t subbands = (passband_hz * 64 + coded_rate / 2) / coded_rate;
  return subbands > 30 ? 30 : subbands;
}

}  // namespace velqa::encoder
