// The short-granule coder on its own (dequantized with subblock gains and
// per-window scalefactors as a decoder does): a quiet window before an
// attack takes no more noise than its own energy, the two lowest bands are
// coded finer, the bits stay within the budget, and intensity frames mark
// the second channel's empty bands.
#include "layer3/quality/switched_granule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>

namespace velqa::layer3 {
namespace {

struct Coded {
  SwitchedCoder sc;
  GranuleInfo gi;
  ScalefactorRecord record;
  ChannelSpectrum spectrum{};
  int32_t bits = 0;
};

// Window levels (filterbank order: line l of window w at 3 l + w) over the
// short lines below 150, falling by `tilt` dB per line.
void code_short(Coded& c, const std::array<double, 3>& level, int32_t ceiling, double tilt = 0.0) {
  common::StreamParams p;
  p.id = 1;
  p.sampling_frequency = 0;
  switched_coder_setup(c.sc, p);
  std::mt19937 rng(2);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int l = 0; l < 150; ++l) {
    const double fall = std::pow(10.0, -tilt * l / 20.0);
    for (int w = 0; w < 3; ++w)
      c.spectrum[3 * l + w] = static_cast<float>(level[w] * fall * noise(rng));
  }
  c.bits = code_switched_granule(c.sc, &c.spectrum, 1, ceiling, false, &c.gi, &c.record);
}

// Calls f(sfb, window, decoded, reference) for every line of the granule,
// dequantized as a decoder does (in 16-bit units: the decoder's scale times
// 32768).
template <typename F>
void for_each_decoded_line(const Coded& c, F f) {
  const ShortBandTables& b = c.sc.short_bands;
  const SwitchedChannel& ch = c.sc.channel[0];
  for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) {
    for (int w = 0; w < 3; ++w) {
      const int sf = sfb < SHORT_SF_BANDS ? c.record.short_sf[w][sfb] : 0;
      const double exponent = (c.gi.global_gain - 210 - 8 * c.gi.subblock_gain[w]) / 4.0 -
                              0.5 * (1 + c.gi.scalefac_scale) * sf;
      const double scale = std::exp2(exponent) * 32768.0;
      for (int k = 0; k < b.width[sfb]; ++k) {
        const int at = short_coded_index(b, sfb, w, k);
        const double q = ch.quantized[at];
        const double x = (ch.signs[at] ? -1.0 : 1.0) * std::pow(q, 4.0 / 3.0) * scale;
        f(sfb, w, x, static_cast<double>(c.spectrum[3 * (b.start[sfb] + k) + w]));
      }
    }
  }
}

// Error and signal energy per window.
std::array<std::array<double, 2>, 3> window_error(const Coded& c) {
  std::array<std::array<double, 2>, 3> out{};
  for_each_decoded_line(c, [&](int, int w, double x, double ref) {
    out[w][0] += (x - ref) * (x - ref);
    out[w][1] += ref * ref;
  });
  return out;
}

// A quiet window before the attack takes no more noise than its own energy
// (its lines quantize to zero rather than to the loud window's noise), at
// the bits the model's shaping took here (1066 and 1674).
TEST(SwitchedGranule, QuietWindowsBeforeAnAttackTakeNoMoreNoiseThanTheirEnergy) {
  for (const auto& [tilt, ceiling] : {std::pair{0.0, 1066}, std::pair{0.2, 1674}}) {
    SCOPED_TRACE(tilt);
    Coded c;
    code_short(c, {20.0, 60.0, 3000.0}, ceiling, tilt);
    ASSERT_GT(c.bits, 0);
    EXPECT_LE(c.bits, ceiling);
    const auto e = window_error(c);
    for (int w = 0; w < 2; ++w) EXPECT_LE(e[w][0], e[w][1]) << w;
    // The loud window keeps its signal.
    EXPECT_LT(e[2][0], 0.1 * e[2][1]);
  }
}

// The two lowest short bands (0-920 Hz at 44.1 kHz, each line about a
// critical band wide there) carry less noise per line than the bands above
// (8 and 4 steps finer).
TEST(SwitchedGranule, UniformStepsKeepTheLowestBandsFiner) {
  Coded c;
  code_short(c, {3000.0, 3000.0, 3000.0}, 4000);
  std::array<double, SHORT_BANDS> error{}, lines{};
  for_each_decoded_line(c, [&](int sfb, int, double x, double ref) {
    error[sfb] += (x - ref) * (x - ref);
    lines[sfb] += 1.0;
  });
  // Bands 2..7 hold signal on every line (the spectrum ends at line 150).
  double above = 0.0, above_lines = 0.0;
  for (int sfb = 2; sfb < 8; ++sfb) {
    above += error[sfb];
    above_lines += lines[sfb];
  }
  const double per_line = above / above_lines;
  EXPECT_LT(error[0] / lines[0], 0.2 * per_line);  // measured 0.06
  EXPECT_LT(error[1] / lines[1], 0.7 * per_line);  // measured 0.49
  EXPECT_GT(error[1] / lines[1], error[0] / lines[0]);
}

TEST(SwitchedGranule, BitsStayWithinATightBudget) {
  for (int32_t ceiling : {120, 400, 1500}) {
    SCOPED_TRACE(ceiling);
    Coded c;
    code_short(c, {3000.0, 3000.0, 3000.0}, ceiling);
    EXPECT_LE(c.bits, ceiling);
    const auto e = window_error(c);
    EXPECT_LT(e[0][0], e[0][1] * 1.5);  // coarse, yet still the signal
  }
}

// In an intensity frame (MPEG-1) the second channel's empty bands above its
// last coded band carry the illegal position 7 in every window, and band 11
// carries it always (band 12, which has no scalefactor, takes band 11's);
// without intensity nothing is marked.
TEST(SwitchedGranule, IntensityFramesMarkTheSecondChannelsEmptyBands) {
  SwitchedCoder sc;
  common::StreamParams p;
  p.id = 1;
  p.sampling_frequency = 0;
  switched_coder_setup(sc, p);
  std::array<ChannelSpectrum, 2> spectra{};
  std::mt19937 rng(8);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int l = 0; l < 150; ++l) {
    for (int w = 0; w < 3; ++w) {
      spectra[0][3 * l + w] = static_cast<float>(2000.0 * noise(rng));
      if (l < 12) spectra[1][3 * l + w] = static_cast<float>(2000.0 * noise(rng));  // bands 0..2
    }
  }
  std::array<GranuleInfo, 2> gi;
  std::array<ScalefactorRecord, 2> rec;
  code_switched_granule(sc, spectra.data(), 2, 6000, true, gi.data(), rec.data());
  EXPECT_EQ(gi[1].write_flag, 1);
  for (int w = 0; w < 3; ++w) {
    SCOPED_TRACE(w);
    for (int sfb = 3; sfb < SHORT_SF_BANDS; ++sfb) EXPECT_EQ(rec[1].short_sf[w][sfb], 7) << sfb;
  }
  // Without intensity nothing is marked.
  code_switched_granule(sc, spectra.data(), 2, 6000, false, gi.data(), rec.data());
  for (int w = 0; w < 3; ++w) EXPECT_EQ(rec[1].short_sf[w][8], 0);
}

}  // namespace
}  // namespace velqa::layer3
