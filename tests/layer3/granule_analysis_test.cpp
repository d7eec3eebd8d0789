// Granule analysis: sign removal, band energies, allowed noise, mid/side with
// side zeroing, the intensity region, and the band peaks.
#include "layer3/granule_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>

namespace velqa::layer3 {
namespace {

// Both values of a band are 100, so they cancel in the ratio and the allowed noise depends on the
// band's energy alone. The closed forms expected below rely on this.
analysis::Layer3Masking initial_masking() {
  analysis::Layer3Masking m;
  for (auto& b : m.band) b = {100.0f, 100.0f};
  return m;
}

// Two channels of one granule with the call set up as code_granule does.
struct JointFixture {
  QuantizerState q;
  std::array<ChannelSpectrum, 2> spectrum{};
  std::array<SignBytes, 2> signs{};
  std::array<analysis::Layer3Masking, 2> masking{initial_masking(), initial_masking()};

  // Passing the same number for both line counts leaves no intensity region. A smaller
  // stereo_lines starts it at the band stored in is_start_sfb. The call_ fields are not left to
  // quantizer_setup, so they are filled in here before run().
  JointFixture(int32_t id, int32_t coded_lines, int32_t stereo_lines) {
    quantizer_setup(q, coded_lines, stereo_lines, 1, id, 0);
    q.scratch.call_channels = 2;
    q.scratch.call_nsfb = q.setup.nsfb;
  }
  // The spectra are rewritten in place as magnitudes, with the signs moved to the sign bytes. A
  // test that needs the input afterwards must copy it first.
  void run(int32_t ms_flag) {
    analyze_joint(q, spectrum.data(), masking.data(), signs.data(), ms_flag);
  }
  int32_t start(int32_t sfb) const { return q.setup.bands.band_start[sfb]; }
  // Exclusive end: the start of the next band, so the last band needs one more entry in
  // band_start.
  int32_t end(int32_t sfb) const { return q.setup.bands.band_start[sfb + 1]; }
};

TEST(GranuleAnalysis, SeparateRemovesSignsAndMeasuresBands) {
  QuantizerState q;
  quantizer_setup(q, 418, 418, 0, 1, 0);
  q.scratch.call_channels = 1;
  q.scratch.call_nsfb = {q.setup.nsfb[0], 0};
  ChannelSpectrum x{};
  x[0] = 3.0f;
  x[1] = -4.0f;
  x[2] = 0.0f;
  x[3] = -0.0f;
  x[4] = -1.5f;
  SignBytes signs;
  // A value that is neither 0 nor 1 shows that the zeros expected below are really written.
  signs.fill(7);
  const analysis::Layer3Masking masking = initial_masking();
  analyze_separate(q, &x, &masking, &signs);
  EXPECT_EQ(signs[0], 0);
  EXPECT_EQ(signs[1], 1);
  EXPECT_EQ(signs[2], 0);
  EXPECT_EQ(signs[3], 0);  // -0.0 is not negative
  EXPECT_EQ(signs[4], 1);
  EXPECT_EQ(x[1], 4.0f);
  EXPECT_EQ(x[4], 1.5f);
  EXPECT_FLOAT_EQ(q.scratch.band_energy[0][0], 25.0f);
  EXPECT_EQ(q.scratch.band_energy[0][5], 1e-12f);  // a band of zeros
  // Initial masking: r = 1 / (1e-4 energy + 0.1).
  const float w0 = q.setup.bands.width_db[0];
  // 1e-4 * 25 + 0.1 = 0.1025, or about -9.89 dB before the band's width term is taken off. An
  // empty band gives 0.1, exactly -10 dB.
  EXPECT_NEAR(q.scratch.allowed_db[0][0], 10.0 * std::log10(1e-4 * 25.0 + 0.1) - w0, 1e-4);
  EXPECT_NEAR(q.scratch.allowed_db[0][5], -10.0f - q.setup.bands.width_db[5], 1e-4);

  measure_peaks(q, &x);
  EXPECT_NEAR(q.scratch.band_peak34[0][0], std::pow(4.0, 0.75), 5e-5 * 2.83);
  EXPECT_EQ(q.scratch.granule_peak34, q.scratch.band_peak34[0][0]);
  EXPECT_EQ(q.scratch.band_peak34[0][5], 0.0f);
  // A zero peak needs its own result, because its logarithm is minus infinity and cannot be
  // converted to an integer.
  EXPECT_EQ(q.scratch.zero_step[0][5], 0);
  EXPECT_EQ(
      q.scratch.zero_step[0][0],
      static_cast<int32_t>(std::log(q.scratch.band_peak34[0][0]) * ZERO_STEP_K + ZERO_STEP_C));
  EXPECT_EQ(q.scratch.zero_step[0][1], 15);  // band 1 peak pow34(1.5) = 1.355: ln * K + C = 15.3
}

TEST(GranuleAnalysis, AllowedNoise) {
  QuantizerState q;
  quantizer_setup(q, 418, 418, 0, 1, 0);
  EXPECT_EQ(allowed_noise(q.setup, 0.0f, 100.0f, 50.0f, 3), 100.0f);  // r < 1e-10
  // The plain quotient would be 0 / 0 here, which is not a number and fails a less-than test. The
  // result must still be the 100 dB of the case above.
  EXPECT_EQ(allowed_noise(q.setup, 0.0f, 0.0f, 50.0f, 3), 100.0f);    // no energy, no threshold
  // 1000 / (200.1 * 10) is about 0.5, which gives roughly 3 dB before the width term.
  const float r = 1000.0f / ((1e-4f * 2e6f + 0.1f) * 10.0f);
  EXPECT_FLOAT_EQ(allowed_noise(q.setup, 1000.0f, 10.0f, 2e6f, 20),
                  -10.0f * std::log10(r) - q.setup.bands.width_db[20]);
}

TEST(StereoTables, IntensityRatiosFollowTheirFormulas) {
  QuantizerState q1, q2;
  quantizer_setup(q1, 418, 72, 1, 1, 0);
  quantizer_setup(q2, 522, 96, 1, 0, 0);
  const double pi = std::acos(-1.0);
  for (int32_t i = 0; i < 34; ++i) {
    // For i = 8, a ratio of 1/4, atan(0.5) * 12 / pi is 1.77. Adding 0.25 and truncating gives 2.
    EXPECT_EQ(q1.setup.IS_RATIO_TABLE[i],
              static_cast<int32_t>(std::atan(std::sqrt(i / 32.0)) * 12.0 / pi + 0.25))
        << i;
    // The 0.0001 keeps the logarithm finite at i = 0, where v is 18 and is clamped to 3, giving 6.
    // For i = 8, v is 2 and the entry is 4.
    const int32_t v = static_cast<int32_t>(0.5 - std::log2((i + 0.0001) / 32.0));
    EXPECT_EQ(q2.setup.IS_RATIO_TABLE[i], 2 * std::min(3, std::max(0, v))) << i;
  }
  EXPECT_EQ(q1.setup.SIDE_ZERO_WEIGHT[4], 0.0f);
  EXPECT_EQ(q1.setup.SIDE_ZERO_WEIGHT[5], 0.1f);
  EXPECT_EQ(q1.setup.SIDE_ZERO_WEIGHT[20], 1.5f);
  EXPECT_EQ(q2.setup.SIDE_ZERO_WEIGHT[5], 0.0f);
  EXPECT_EQ(q2.setup.SIDE_ZERO_WEIGHT[16], 0.5f);
  EXPECT_EQ(q2.setup.SIDE_ZERO_WEIGHT[20], 0.9f);
}

TEST(MidSide, EqualChannelsLeaveNoSide) {
  JointFixture f(1, 418, 418);  // no intensity region: is_start_sfb 21
  ASSERT_EQ(f.q.setup.is_start_sfb, 21);
  std::mt19937 rng(5);
  SCOPED_TRACE("seed 5");
  std::normal_distribution<float> g(0.0f, 300.0f);
  for (int32_t i = 0; i < 418; ++i) f.spectrum[0][i] = f.spectrum[1][i] = g(rng);
  const std::array<ChannelSpectrum, 2> before = f.spectrum;
  f.run(1);
  for (int32_t i = 0; i < 418; ++i) {
    ASSERT_EQ(f.spectrum[1][i], 0.0f) << i;
    // The comparison is exact, so the expected value has to use the same float expression as the
    // code under test. Adding before scaling matters.
    ASSERT_EQ(f.spectrum[0][i], std::fabs((before[0][i] + before[1][i]) * SQRT_HALF3)) << i;
    ASSERT_EQ(f.signs[0][i], before[0][i] < 0.0f ? 1 : 0);
  }
  for (int32_t sfb = 0; sfb < 21; ++sfb) {
    // The sum starts at the floor value and runs in line order, since float addition depends on
    // order and the result is compared exactly.
    float e = 1e-12f;
    for (int32_t i = f.start(sfb); i < f.end(sfb); ++i) e += before[0][i] * before[0][i];
    EXPECT_EQ(f.q.scratch.band_energy[0][sfb], e) << sfb;  // energies of L and R, not mid and side
    EXPECT_EQ(f.q.scratch.band_energy[1][sfb], e) << sfb;
    EXPECT_EQ(f.q.scratch.allowed_db[0][sfb], f.q.scratch.allowed_db[1][sfb]);
  }
}

// L = -R: no mid; the side pairs survive wherever the weight is at most 1.0,
// so only MPEG-1 band 20 (weight 1.5) is zeroed.
TEST(MidSide, OppositeChannelsKeepTheSideExceptWhereTheWeightExceedsOne) {
  struct Case {
    int32_t id, lines;
    bool band20_zeroed;
  };
  for (const Case& c : {Case{1, 418, true}, Case{0, 522, false}}) {
    JointFixture f(c.id, c.lines, c.lines);
    ASSERT_EQ(f.q.setup.is_start_sfb, 21);
    for (int32_t i = 0; i < c.lines; ++i) {
      // Magnitudes run from 10 to 16 and are never zero, so a zero in the side channel can only
      // come from zeroing.
      f.spectrum[0][i] = 10.0f + static_cast<float>(i % 7);
      f.spectrum[1][i] = -f.spectrum[0][i];
    }
    f.run(1);
    for (int32_t sfb = 0; sfb < 21; ++sfb) {
      // With no mid, the side holds the whole energy, a share of 1. That is below the MPEG-1
      // weight of 1.5 but above the 0.9 of MPEG-2 band 20.
      const bool zeroed = sfb == 20 && c.band20_zeroed;
      for (int32_t i = f.start(sfb); i < f.end(sfb); ++i) {
        ASSERT_EQ(f.spectrum[0][i], 0.0f);
        ASSERT_EQ(f.spectrum[1][i] == 0.0f, zeroed) << "id " << c.id << " line " << i;
      }
    }
  }
}

TEST(MidSide, SidePairsBelowTheBandWeightAreZeroed) {
  JointFixture f(1, 418, 418);
  const int32_t j = f.start(14);  // MPEG-1 weight 0.5
  // L = m + s, R = m - s: mid and side are sqrt(2) m and sqrt(2) s.
  auto pair = [&](int32_t line, float m, float s) {
    // Both lines of a pair get the same values, so the pair's side share is s * s / (m * m + s *
    // s).
    f.spectrum[0][line] = f.spectrum[0][line + 1] = m + s;
    f.spectrum[1][line] = f.spectrum[1][line + 1] = m - s;
  };
  pair(j, 1.5f, 1.0f);             // side share 1 / 3.25: zeroed
  pair(j + 2, 0.5f, 1.0f);         // side share 0.8: kept
  pair(f.start(4), 100.0f, 1.0f);  // bands 0..4 are never zeroed
  f.run(1);
  EXPECT_EQ(f.spectrum[1][j], 0.0f);
  EXPECT_EQ(f.spectrum[1][j + 1], 0.0f);
  EXPECT_GT(f.spectrum[1][j + 2], 1.0f);
  // The side share here is only about 1 / 10001, yet it survives because the weight of band 4 is
  // 0.
  EXPECT_GT(f.spectrum[1][f.start(4)], 1.0f);
}

TEST(MidSide, OffCodesLeftAndRight) {
  JointFixture f(1, 418, 72);
  f.spectrum[0][0] = -5.0f;
  f.spectrum[1][0] = 2.0f;
  f.run(0);
  EXPECT_EQ(f.spectrum[0][0], 5.0f);
  EXPECT_EQ(f.signs[0][0], 1);
  EXPECT_EQ(f.spectrum[1][0], 2.0f);
  EXPECT_FLOAT_EQ(f.q.scratch.band_energy[1][0], 4.0f);
}

struct IntensityCase {
  const char* name;
  int32_t id;
  // Ignored when left_silent is set.
  float right_scale;  // R = right_scale * L (left_silent: L = 0, R = base)
  bool left_silent;
  int32_t position;
  float gain;  // channel 0 / (L + R), for a large band energy
};

void PrintTo(const IntensityCase& c, std::ostream* os) { *os << c.name; }

class Intensity : public testing::TestWithParam<IntensityCase> {};

TEST_P(Intensity, PositionGainAndAllowedNoise) {
  const IntensityCase& c = GetParam();
  // MPEG-1 44100 Hz: intensity from band 12; MPEG-2 22050 Hz: from band 11.
  JointFixture f(c.id, c.id == 1 ? 418 : 522, c.id == 1 ? 72 : 96);
  // A band two past the start lies well inside the intensity region. The loop below fills the
  // region up to the end of the last coded band.
  const int32_t sfb = f.q.setup.is_start_sfb + 2;
  const int32_t last = f.q.setup.nsfb[0];
  for (int32_t i = f.start(f.q.setup.is_start_sfb); i < f.start(last); ++i) {
    const float base = (i % 2 ? -1.0f : 1.0f) * (200.0f + static_cast<float>(i % 13));
    f.spectrum[0][i] = c.left_silent ? 0.0f : base;
    f.spectrum[1][i] = c.left_silent ? base : c.right_scale * base;
  }
  const std::array<ChannelSpectrum, 2> before = f.spectrum;
  f.run(0);
  float el = 1e-12f, er = 1e-12f;
  for (int32_t i = f.start(sfb); i < f.end(sfb); ++i) {
    el += before[0][i] * before[0][i];
    er += before[1][i] * before[1][i];
  }
  // In the intensity region the scalefactor entry of channel 1 carries the stereo position.
  EXPECT_EQ(f.q.scratch.scalefactors[1][sfb], c.position);
  EXPECT_EQ(f.q.scratch.band_energy[0][sfb], el);
  EXPECT_EQ(f.q.scratch.band_energy[1][sfb], er);
  for (int32_t i = f.start(sfb); i < f.end(sfb); ++i) {
    const float sum = before[0][i] + before[1][i];
    // The tolerance is 0.2 percent of each line, because the listed gains are those approached for
    // a large band energy.
    ASSERT_NEAR(f.spectrum[0][i], std::fabs(sum) * c.gain, std::fabs(sum) * 2e-3) << i;
    ASSERT_EQ(f.signs[0][i], sum < 0.0f ? 1 : 0);
  }
  // The masking values of both channels are added, 100 + 100 each, and set against the summed
  // energy of the band.
  EXPECT_FLOAT_EQ(f.q.scratch.allowed_db[0][sfb],
                  allowed_noise(f.q.setup, 200.0f, 200.0f, el + er, sfb));
}

// In the quarter-energy cases R = L / 2, so L + R = 1.5 L, and the MPEG-2 gain of 2/3 brings
// channel 0 back to L. In the opposite cases the sum shrinks to 0.1 L. Keeping the energy would
// take a gain of about 13.5, but only 1.5 and 1.2 are expected.
INSTANTIATE_TEST_SUITE_P(
    Positions, Intensity,
    testing::Values(IntensityCase{"Mpeg1Equal", 1, 1.0f, false, 3, 1.0f},
                    IntensityCase{"Mpeg1RightSilent", 1, 0.0f, false, 6, 1.0f},
                    IntensityCase{"Mpeg1LeftSilent", 1, 0.0f, true, 0, 1.0f},
                    IntensityCase{"Mpeg1QuarterEnergy", 1, 0.5f, false, 4, 1.0f},
                    IntensityCase{"Mpeg1Opposite", 1, -0.9f, false, 3, 1.5f},
                    IntensityCase{"Mpeg2Equal", 0, 1.0f, false, 0, 0.5f},
                    IntensityCase{"Mpeg2RightSilent", 0, 0.0f, false, 6, 1.0f},
                    IntensityCase{"Mpeg2LeftSilent", 0, 0.0f, true, 5, 1.0f},
                    IntensityCase{"Mpeg2QuarterEnergy", 0, 0.5f, false, 4, 2.0f / 3.0f},
                    IntensityCase{"Mpeg2Opposite", 0, -0.9f, false, 0, 1.2f}),
    [](const testing::TestParamInfo<IntensityCase>& info) { return std::string(info.param.name); });

TEST(MidSide, AllowedNoiseOfTheStereoRegionIsAveraged) {
  JointFixture f(1, 418, 72);
  // Lowering the second value to 1 makes the ratio 100 times larger, so channel 1 is allowed 20 dB
  // less noise at equal energy.
  f.masking[1].band[3] = {100.0f, 1.0f};
  f.spectrum[0][f.start(3)] = 50.0f;
  f.run(1);
  const float a0 = allowed_noise(f.q.setup, 100.0f, 100.0f, f.q.scratch.band_energy[0][3], 3);
  const float a1 = allowed_noise(f.q.setup, 100.0f, 1.0f, f.q.scratch.band_energy[1][3], 3);
  // The left energy of 2500 gives about -4.56 dB and the silent right channel -30 dB. Their mean
  // is about -17.28 dB, less the width term, and both channels must hold it.
  EXPECT_FLOAT_EQ(f.q.scratch.allowed_db[0][3], 0.5f * (a0 + a1));
  EXPECT_EQ(f.q.scratch.allowed_db[1][3], f.q.scratch.allowed_db[0][3]);
}

}  // namespace
}  // namespace velqa::layer3
