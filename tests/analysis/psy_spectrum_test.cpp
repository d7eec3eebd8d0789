// Windowed FFT against a direct DFT, line energies and phases, and the
// unpredictability of steady and silent lines.
#include "analysis/psy_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "analysis/analysis_kernels.h"

namespace velqa::analysis {
namespace {

constexpr double PI = std::numbers::pi;
const PsyConstTables& T() { return psy_const_tables(); }
// The kernels a stream runs by default (the twin tests cover the others).
const AnalysisKernels& K() { return analysis_kernels(KernelSet::kBest); }

// Y = 2 X with X the DFT of the windowed block s[n] = centre[n - N/2].
std::vector<std::complex<double>> reference_spectrum(const float* centre, int32_t n) {
  // A direct sum in double precision, independent of the passes of the kernel under test. The
  // block starts n/2 samples before centre, so the caller must own that much on both sides of the
  // pointer.
  const float* w = n == 1024 ? T().window_1024.data() : T().window_512.data();
  std::vector<std::complex<double>> y(n / 2);
  for (int32_t k = 0; k < n / 2; ++k) {
    std::complex<double> sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      sum += static_cast<double>(w[i]) * centre[i - n / 2] *
             std::polar(1.0, -2.0 * PI * static_cast<double>(k) * i / n);
    }
    y[k] = 2.0 * sum;
  }
  return y;
}

// The parameter is the transform length, which also picks the kernel and the window.
class PsyFftTest : public testing::TestWithParam<int32_t> {};

TEST_P(PsyFftTest, MatchesDirectDft) {
  const int32_t n = GetParam();
  const uint32_t seed = 20240611u + n;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> sample(-32768.0f, 32767.0f);
  // The block covers samples 32 to 32 + n - 1, with 32 random samples of margin on each side. A
  // kernel that used a sample outside its block would change the result instead of meeting zeros.
  std::vector<float> buffer(n + 64);
  for (float& s : buffer) s = std::round(sample(rng));
  const float* centre = buffer.data() + 32 + n / 2;
  std::vector<float> y(n);
  (n == 1024 ? K().fft_1024 : K().fft_512)(T(), centre, y.data());
  const auto ref = reference_spectrum(centre, n);
  double peak = 0.0;
  for (const auto& v : ref) peak = std::max(peak, std::abs(v));
  double worst = 0.0;
  for (int32_t k = 0; k < n / 2; ++k) {
    // The kernel writes real and imaginary parts in turn, so line k is at 2k and 2k + 1. The error
    // is measured against the peak of the whole spectrum, because weak lines carry rounding from
    // the strong ones.
    worst = std::max(worst, std::abs(std::complex<double>(y[2 * k], y[2 * k + 1]) - ref[k]));
  }
  // Single-precision rounding through the passes stays near float resolution.
  std::printf("worst error %.3g of peak %.4g\n", worst, peak);
  EXPECT_LT(worst, 1e-6 * peak);
}

TEST_P(PsyFftTest, FullScaleSineOnALineGivesTwoToThe30) {
  const int32_t n = GetParam();
  // Whole numbers of cycles in n samples put the sine exactly on a line. The result has to be 2^30
  // for both lengths, so the windows must carry the scaling for their size.
  for (int32_t line : {3, 37, n / 4 - 1}) {
    std::vector<float> buffer(n);
    for (int32_t i = 0; i < n; ++i) {
      buffer[i] = static_cast<float>(32768.0 * std::sin(2.0 * PI * line * i / n + 0.3));
    }
    std::vector<float> y(n);
    (n == 1024 ? K().fft_1024 : K().fft_512)(T(), buffer.data() + n / 2, y.data());
    const double e = static_cast<double>(y[2 * line]) * y[2 * line] +
                     static_cast<double>(y[2 * line + 1]) * y[2 * line + 1];
    EXPECT_NEAR(e / 1073741824.0, 1.0, 1e-5) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Psy, PsyFftTest, testing::Values(1024, 512));

// 8-bit phase against atan2 (the 7-bit root and the 1/256 turn grid allow one step).
TEST(PsyEnergyPhase, PhaseAndMagnitudeInEveryOctant) {
  std::vector<float> y;
  for (int32_t i = 0; i < 240; ++i) {
    // The 0.37 keeps the angles off the axes and diagonals, where octants meet; each octant gets
    // 30 of the 240 points. The radii run from 1e-3 to 1e5.
    const double angle = 2.0 * PI * (i + 0.37) / 240.0;
    const double radius = std::pow(10.0, (i % 9) - 3.0);
    y.push_back(static_cast<float>(radius * std::cos(angle)));
    y.push_back(static_cast<float>(radius * std::sin(angle)));
  }
  std::vector<float> e(240);
  std::vector<LineHistory> h(240);
  psy_energy_phase(T(), y.data(), e.data(), h.data(), 240, 240);
  for (int32_t i = 0; i < 240; ++i) {
    const double re = y[2 * i];
    const double im = y[2 * i + 1];
    EXPECT_FLOAT_EQ(e[i], static_cast<float>(re * re + im * im));
    EXPECT_EQ(h[i].mag_cur, fast_sqrt(T(), e[i]));
    const double turns = std::atan2(im, re) * 128.0 / PI;
    // Phases wrap at 256, so the difference is first brought into 0 to 256 and then folded to at
    // most 128 either way. A phase of 255 against 1 thus counts as 2 steps, not 254.
    double diff = std::fmod(h[i].phase_cur - turns + 512.0, 256.0);
    if (diff > 128.0) diff -= 256.0;
    EXPECT_LE(std::abs(diff), 1.0) << i;
    EXPECT_LT(h[i].phase_cur, 256u);
  }
}

TEST(PsyEnergyPhase, ZerosAndUntrackedLines) {
  std::vector<float> y = {0.0f, 0.0f, -0.0f, 0.0f, 0.0f, -0.0f, 3.0f, 4.0f, 1.0f, 1.0f};
  std::vector<float> e(5, -1.0f);
  std::vector<LineHistory> h(5);
  h[3].phase_cur = 77;
  // Three lines are tracked and four have their energy computed; the fifth is there to show a
  // write past the end.
  psy_energy_phase(T(), y.data(), e.data(), h.data(), 3, 4);
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_EQ(h[0].phase_cur, 0u);
  // The table root of zero energy is tiny but not zero.
  EXPECT_NEAR(h[0].mag_cur, 7.7e-20, 0.05e-20);
  EXPECT_EQ(h[1].phase_cur, 128u);  // -0.0 real part: octant 4, 128 - 0
  EXPECT_EQ(h[2].phase_cur, 0u);    // -0.0 imaginary part: octant 2, -0
  EXPECT_EQ(e[3], 25.0f);           // energy only
  EXPECT_EQ(h[3].phase_cur, 77u);
  EXPECT_EQ(e[4], -1.0f);  // at model_lines: untouched
}

// Runs the front of the analysis on successive blocks of a signal.
struct Tracker {
  std::vector<LineHistory> history = std::vector<LineHistory>(480);
  std::vector<float> c = std::vector<float>(512, 0.425f);
  std::vector<float> y = std::vector<float>(1024);
  std::vector<float> e = std::vector<float>(512);
  void analyse(const float* centre, int32_t phase_lines) {
    K().fft_1024(T(), centre, y.data());
    psy_energy_phase(T(), y.data(), e.data(), history.data(), phase_lines, 480);
    psy_unpredictability(T(), history.data(), c.data(), phase_lines);
  }
};

TEST(PsyUnpredictability, SteadySineBecomesPredictable) {
  const int32_t line = 40;
  const int32_t hop = 576;
  std::vector<float> buffer(1024 + 6 * hop);
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = static_cast<float>(20000.0 * std::cos(2.0 * PI * line * i / 1024.0 + 1.0));
  }
  Tracker t;
  for (int32_t block = 0; block < 6; ++block) {
    t.analyse(buffer.data() + 512 + block * hop, 206);
    // With an empty history the line counts as fully unpredictable. Two earlier blocks are needed
    // for a prediction, so the low value is asked from block 2 on and block 1 is not checked.
    if (block == 0) {
      EXPECT_NEAR(t.c[line], 1.0f, 1e-3);
    }
    if (block >= 2) {
      EXPECT_LT(t.c[line], 0.03f) << block;
    }
  }
  EXPECT_EQ(t.c[206], 0.425f);
}

TEST(PsyUnpredictability, SilenceStaysFinite) {
  std::vector<float> buffer(1024, 0.0f);
  Tracker t;
  for (int32_t block = 0; block < 3; ++block) {
    // Silent lines make both the measured and the predicted magnitude vanish, where a plain ratio
    // of the two would be 0 / 0.
    t.analyse(buffer.data() + 512, 480);
    for (int32_t i = 0; i < 480; ++i) {
      ASSERT_TRUE(std::isfinite(t.c[i]));
      ASSERT_GE(t.c[i], 0.0f);
      ASSERT_EQ(t.e[i], 0.0f);
    }
  }
}

// An exact prediction can round the squared distance to just below zero; it
// must count as distance 0 (c near 0), not as a huge value.
TEST(PsyUnpredictability, ExactPredictionGivesZeroDistance) {
  std::mt19937 rng(7);
  std::printf("seed 7\n");
  std::uniform_real_distribution<float> mag(1.0f, 1e5f);
  std::vector<LineHistory> h(480);
  std::vector<float> c(512);
  for (int32_t i = 0; i < 480; ++i) {
    const float m = mag(rng);
    // Equal magnitudes and phases in equal steps of 10 make the extrapolation hit exactly. The
    // factor shifts the first magnitude by at most a few units in the last place, enough to vary
    // how the squared distance rounds.
    h[i] = {m * (1.0f + 1e-7f * (i % 3)), 10, m, 20, m, 30};
  }
  psy_unpredictability(T(), h.data(), c.data(), 480);
  for (int32_t i = 0; i < 480; ++i) ASSERT_LT(c[i], 1e-3f) << i;
}

}  // namespace
}  // namespace velqa::analysis
