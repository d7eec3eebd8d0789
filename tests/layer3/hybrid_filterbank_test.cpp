#include "layer3/hybrid_filterbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace velqa::layer3 {
namespace {

constexpr double EPS = 0x1p-24;  // unit of single-precision rounding
constexpr double PI = std::numbers::pi;

uint32_t test_seed() {
  static const uint32_t seed = [] {
    const char* env = std::getenv("VELQA_TEST_SEED");
    const uint32_t s =
        env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::cout << "hybrid filterbank test seed: " << s << " (set VELQA_TEST_SEED to repeat)\n";
    return s;
  }();
  return seed;
}

input::ChannelBuffer noise_buffer(std::mt19937& rng) {
  input::ChannelBuffer b{};
  std::uniform_int_distribution<int> pcm(-32768, 32767);
  for (float& v : b) v = static_cast<float>(pcm(rng));
  return b;
}

// The subband samples one granule of the hybrid filterbank starts from: the
// polyphase output of the granule's span, frequency-inverted as the hybrid
// filterbank must do it (odd slots of odd subbands below 2 ceil(limit / 2)).
std::array<float, 576> inverted_subbands(const input::ChannelBuffer& in, int granule,
                                         int band_limit) {
  std::array<float, 576> s{};
  analysis::polyphase_analyze_layer3(in.data() + (granule == 0 ? 576 : 0), s.data());
  for (int sb = 1; sb < 2 * ((band_limit + 1) / 2); sb += 2) {
    for (int t = 1; t < 18; t += 2) s[18 * sb + t] = -s[18 * sb + t];
  }
  return s;
}

// Direct evaluation in double of the long-block transform of one channel:
// fold with MDCT_WINDOW, X[k] = sum u[n] cos(pi/72 (2n + 1)(2k + 1)), then the
// alias butterflies and the band-limit step. `scale` gets, per line, the
// rounding scale: sum |w x| of the blocks the line depends on.
void reference_granule(const float* prev, const float* fresh, int band_limit, double* out,
                       double* scale) {
  for (int i = 0; i < 576; ++i) out[i] = scale[i] = 0.0;
  std::vector<double> block_scale(32, 0.0);
  for (int sb = 0; sb < band_limit; ++sb) {
    double x[36];
    double w[36];
    for (int n = 0; n < 18; ++n) {
      x[n] = prev[18 * sb + n];
      x[18 + n] = fresh[18 * sb + n];
    }
    for (int n = 0; n < 36; ++n) {
      w[n] = MDCT_WINDOW[n];
      block_scale[sb] += std::fabs(w[n] * x[n]);
    }
    double u[18];
    for (int i = 0; i < 9; ++i) {
      u[i] = w[26 - i] * x[26 - i] + w[27 + i] * x[27 + i];
      u[9 + i] = w[i] * x[i] + w[17 - i] * x[17 - i];
    }
    for (int k = 0; k < 18; ++k) {
      double sum = 0.0;
      for (int n = 0; n < 18; ++n) sum += u[n] * std::cos(PI / 72 * (2 * n + 1) * (2 * k + 1));
      out[18 * sb + k] = sum;
    }
  }
  for (int sb = 1; sb < band_limit; ++sb) {
    for (int i = 0; i < 8; ++i) {
      const double a = out[18 * sb - 1 - i];
      const double b = out[18 * sb + i];
      out[18 * sb - 1 - i] = a * ALIAS_CS[i] + b * ALIAS_CA[i];
      out[18 * sb + i] = b * ALIAS_CS[i] - a * ALIAS_CA[i];
    }
  }
  for (int i = 0; i < 8; ++i) out[18 * band_limit - 1 - i] *= ALIAS_CS[i];
  for (int sb = 0; sb < band_limit; ++sb) {
    const double s = std::max({block_scale[sb], sb > 0 ? block_scale[sb - 1] : 0.0,
                               sb + 1 < band_limit ? block_scale[sb + 1] : 0.0});
    for (int k = 0; k < 18; ++k) scale[18 * sb + k] = s;
  }
}

// Largest |fast - direct| / (eps x scale) of one channel spectrum; lines at
// and above 18 x band_limit must be exactly zero.
double worst_ratio(const ChannelSpectrum& fast, const float* prev, const float* fresh,
                   int band_limit) {
  double ref[576];
  double scale[576];
  reference_granule(prev, fresh, band_limit, ref, scale);
  double worst = 0.0;
  for (int i = 0; i < 576; ++i) {
    if (i >= 18 * band_limit) {
      EXPECT_EQ(fast[i], 0.0f) << "line " << i;
      continue;
    }
    const double err = std::fabs(fast[i] - ref[i]);
    worst = std::max(worst, scale[i] > 0.0 ? err / (EPS * scale[i]) : err);
  }
  return worst;
}

// Error bound in units of eps x sum |w x| of the blocks a line depends on.
// The fast DCT-IV keeps float intermediates (the pre-twiddled values, the
// 9-point sums and the two running recursions V[2j+1] = W[j] - V[2j-1] and
// X[k] = V[k] - X[k-1], whose cancellations dominate), so the error is a small
// multiple of the block's rounding scale: measured worst 10.7 over 16000 noise
// spectra (a plain float evaluation of the 18-term sums reaches about 3 on
// the same measure). Any fault in folding, signs, tables or butterflies is
// order 1/eps larger.
constexpr double SPECTRUM_BOUND = 16.0;

TEST(HybridFilterbank, FrameMatchesDirectTransform) {
  std::mt19937 rng(test_seed());
  for (int band_limit : {1, 2, 21, 24, 30}) {
    SCOPED_TRACE(band_limit);
    HybridState state;
    init_hybrid_tables(state, 0, 1, 18 * band_limit, band_limit);
    analysis::SubbandBuffer subbands;
    Layer3Spectrum spectrum;
    std::array<float, 576> previous[2] = {};  // the granule before the first: silence
    double worst_seen = 0.0;
    for (int call = 0; call < 2; ++call) {
      const input::ChannelBuffer left = noise_buffer(rng);
      const input::ChannelBuffer right = noise_buffer(rng);
      hybrid_filterbank_frame(state, left, right, subbands, spectrum, 2);
      for (int g = 0; g < 2; ++g) {
        for (int ch = 0; ch < 2; ++ch) {
          const auto fresh = inverted_subbands(ch == 0 ? left : right, g, band_limit);
          const double worst =
              worst_ratio(spectrum.values[g][ch], previous[ch].data(), fresh.data(), band_limit);
          EXPECT_LE(worst, SPECTRUM_BOUND) << "call " << call << " granule " << g << " ch " << ch;
          worst_seen = std::max(worst_seen, worst);
          previous[ch] = fresh;
        }
      }
    }
    std::cout << "band limit " << band_limit << ": worst error " << worst_seen
              << " eps x block scale\n";
  }
}

// Granule g reads ChannelBuffer elements 576..1631 (g = 0) or 0..1055 (g = 1)
// and writes half 1 - g; the other half and a mono stream's channel 1 stay.
TEST(HybridFilterbank, GranuleUsesItsSpanAndHalf) {
  std::mt19937 rng(test_seed());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    HybridState state;
    init_hybrid_tables(state, 1, 0, 418, 24);
    input::ChannelBuffer left = noise_buffer(rng);
    const int begin = g == 0 ? 576 : 0;
    for (int i = 0; i < 1920; ++i) {
      if (i < begin || i >= begin + 1056) left[i] = nan;
    }
    input::ChannelBuffer right;
    right.fill(nan);  // mono: never read
    analysis::SubbandBuffer subbands;
    subbands.values.fill(2.0f);
    Layer3Spectrum spectrum;
    spectrum.values[g][1].fill(5.0f);
    hybrid_filterbank_granule(state, left, right, subbands, spectrum, g, 1);
    const auto fresh = inverted_subbands(left, g, 24);
    for (int i = 0; i < 576; ++i) {
      ASSERT_EQ(subbands.layer3_half(0, 1 - g)[i], fresh[i]) << i;
      ASSERT_EQ(subbands.layer3_half(0, g)[i], 2.0f) << i;
      ASSERT_EQ(subbands.layer3_half(1, 0)[i], 2.0f) << i;
      ASSERT_EQ(subbands.layer3_half(1, 1)[i], 2.0f) << i;
      ASSERT_EQ(spectrum.values[g][1][i], 5.0f) << i;
      ASSERT_TRUE(std::isfinite(spectrum.values[g][0][i])) << i;
    }
  }
}

// Odd slots of odd subbands are negated below 2 ceil(band_limit / 2): a band
// limit of 21 inverts subband 21 too (never transformed), 22 and up stay.
TEST(HybridFilterbank, FrequencyInversionReachesEvenCount) {
  std::mt19937 rng(test_seed());
  const input::ChannelBuffer left = noise_buffer(rng);
  std::array<float, 576> raw{};
  analysis::polyphase_analyze_layer3(left.data(), raw.data());
  HybridState state;
  init_hybrid_tables(state, 0, 1, 378, 21);
  analysis::SubbandBuffer subbands;
  Layer3Spectrum spectrum;
  hybrid_filterbank_granule(state, left, left, subbands, spectrum, 1, 1);
  const float* fresh = subbands.layer3_half(0, 0);
  for (int sb = 0; sb < 32; ++sb) {
    for (int t = 0; t < 18; ++t) {
      const bool negated = sb % 2 == 1 && t % 2 == 1 && sb <= 21;
      ASSERT_EQ(fresh[18 * sb + t], negated ? -raw[18 * sb + t] : raw[18 * sb + t])
          << "sb " << sb << " t " << t;
    }
  }
}

TEST(HybridFilterbank, ZeroInputGivesZeroSpectrum) {
  HybridState state;
  init_hybrid_tables(state, 0, 1, 576, 30);
  const input::ChannelBuffer zero{};
  analysis::SubbandBuffer subbands;
  Layer3Spectrum spectrum;
  for (auto& granule : spectrum.values) {
    for (auto& ch : granule) std::fill_n(ch.begin(), 18 * 30, 1.0f);
  }
  hybrid_filterbank_frame(state, zero, zero, subbands, spectrum, 2);
  for (const auto& granule : spectrum.values) {
    for (const auto& ch : granule) {
      for (float v : ch) ASSERT_EQ(v, 0.0f);
    }
  }
}

// A band limit of 1 has no boundary butterfly: lines 0..9 are the plain
// transform, lines 10..17 the transform times cs_7..cs_0, the rest zero.
TEST(HybridFilterbank, BandLimitOneOnlyScalesTopLines) {
  std::mt19937 rng(test_seed());
  const input::ChannelBuffer in = noise_buffer(rng);
  HybridState state;
  init_hybrid_tables(state, 0, 1, 18, 1);
  analysis::SubbandBuffer subbands;
  Layer3Spectrum spectrum;
  hybrid_filterbank_frame(state, in, in, subbands, spectrum, 1);
  // Granule 1's block: granule 0's half as the previous one.
  const auto prev = inverted_subbands(in, 0, 1);
  const auto fresh = inverted_subbands(in, 1, 1);
  double scale = 0.0;
  double transform[18];
  for (int k = 0; k < 18; ++k) {
    double sum = 0.0;
    for (int n = 0; n < 36; ++n) {
      const double x = n < 18 ? prev[n] : fresh[n - 18];
      if (k == 0) scale += std::fabs(static_cast<double>(MDCT_WINDOW[n]) * x);
      // One ninth of the standard MDCT of the sine-windowed block.
      sum += x * std::sin(PI / 36 * (n + 0.5)) / 9 * std::cos(PI / 72 * (2 * n + 19) * (2 * k + 1));
    }
    transform[k] = sum;
  }
  for (int k = 0; k < 18; ++k) {
    const double expected = k < 10 ? transform[k] : transform[k] * ALIAS_CS[17 - k];
    EXPECT_NEAR(spectrum.values[1][0][k], expected, SPECTRUM_BOUND * EPS * scale) << k;
  }
  for (int i = 18; i < 576; ++i) ASSERT_EQ(spectrum.values[1][0][i], 0.0f) << i;
}

// The fast DCT-IV against its definition, in units of eps x sum |u|: noise
// reaches about 9 (over 10^5 vectors), so 12; sparse vectors with a wide
// range of magnitudes can reach about 35, which the running recursions allow.
TEST(HybridFilterbank, Dct4MatchesDefinition) {
  std::mt19937 rng(test_seed());
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  double worst = 0.0;
  for (int rep = 0; rep < 2000; ++rep) {
    float u[18];
    float x[18];
    double magnitude = 0.0;
    for (float& v : u) {
      v = dist(rng);
      magnitude += std::fabs(v);
    }
    dct4_18(u, x);
    for (int k = 0; k < 18; ++k) {
      double sum = 0.0;
      for (int n = 0; n < 18; ++n) sum += u[n] * std::cos(PI / 72 * (2 * n + 1) * (2 * k + 1));
      worst = std::max(worst, std::fabs(x[k] - sum) / (EPS * magnitude));
    }
  }
  EXPECT_LE(worst, 12.0);
}

TEST(HybridFilterbank, TablesMatchTheirDefinitions) {
  using L = long double;
  const L pi = std::numbers::pi_v<L>;
  for (int n = 0; n < 36; ++n) {
    const L v = std::sin(pi / 36 * (n + 0.5L)) * static_cast<L>(0.11111111f);
    EXPECT_EQ(MDCT_WINDOW[n], static_cast<float>(n < 9 ? v : -v)) << n;
  }
  const L c[8] = {-0.6L, -0.535L, -0.33L, -0.185L, -0.095L, -0.041L, -0.0142L, -0.0037L};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ALIAS_CS[i], static_cast<float>(1.0L / std::sqrt(1.0L + c[i] * c[i]))) << i;
    EXPECT_EQ(ALIAS_CA[i], static_cast<float>(c[i] / std::sqrt(1.0L + c[i] * c[i]))) << i;
  }
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(DCT4_TABLES.pre[i], static_cast<float>(2 * std::cos((2 * i + 1) * pi / 72))) << i;
  }
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(DCT4_TABLES.odd[i], static_cast<float>(2 * std::cos((2 * i + 1) * pi / 36))) << i;
  }
  for (int k = 0; k < 9; ++k) {
    for (int l = 0; l < 4; ++l) {
      const L v = std::cos(static_cast<L>((2 * l + 1) * (2 * k)) * pi / 36);
      EXPECT_NEAR(DCT4_TABLES.dct9[4 * k + l], static_cast<float>(v), 1e-18) << k << " " << l;
    }
  }
}

GranuleSpectrum random_granule(std::mt19937& rng) {
  GranuleSpectrum g{};
  std::uniform_real_distribution<float> dist(-3000.0f, 3000.0f);
  for (auto& ch : g) {
    for (float& v : ch) v = dist(rng);
  }
  return g;
}

TEST(StereoDifference, EdgeCases) {
  std::mt19937 rng(test_seed());
  GranuleSpectrum g = random_granule(rng);
  g[1] = g[0];
  EXPECT_EQ(stereo_difference_percent(g, 418), 0);

  // Silent channel 1: trunc(100 sum L^2 / (1 + sum L^2)).
  g[1].fill(0.0f);
  double energy = 0.0;
  for (int i = 0; i < 72; ++i) energy += static_cast<double>(g[0][i]) * g[0][i];
  EXPECT_EQ(stereo_difference_percent(g, 72), static_cast<int>(100.0 * energy / (1.0 + energy)));
  EXPECT_EQ(stereo_difference_percent(g, 72), 99);

  // Tiny signals: the 1 in the denominator dominates.
  g[0].fill(0.0f);
  g[0][0] = 1.0f;  // 100 x 1 / 2
  EXPECT_EQ(stereo_difference_percent(g, 576), 50);
  EXPECT_EQ(stereo_difference_percent(g, 0), 0);

  // Symmetric in the channels; L = 2R gives 100 x 3/(1 + 5 sum R^2 / sum R^2) -> 59.
  g = random_granule(rng);
  for (int i = 0; i < 576; ++i) g[0][i] = 2.0f * g[1][i];
  EXPECT_EQ(stereo_difference_percent(g, 576), 59);
  std::swap(g[0], g[1]);
  EXPECT_EQ(stereo_difference_percent(g, 576), 59);
}

TEST(StereoBlend, FullCountMeansThenFades) {
  std::mt19937 rng(test_seed());
  HybridState state;
  init_hybrid_tables(state, 0, 0, 576, 30);
  const GranuleSpectrum original = random_granule(rng);
  GranuleSpectrum g = original;
  blend_stereo_lines(state, g, 288);
  EXPECT_EQ(state.blend_count, 288);
  for (int i = 0; i < 576; ++i) {
    const double l = original[0][i];
    const double r = original[1][i];
    double weight = 0.0;
    if (i < 144) {
      weight = 0.5;
    } else if (i < 288) {
      weight = (std::cos((i - 144) * PI / 144) + 1.0) * 0.25;
    }
    const double tol = 1e-6 * (std::fabs(l) + std::fabs(r));
    ASSERT_NEAR(g[0][i], l - (l - r) * weight, tol) << i;
    ASSERT_NEAR(g[1][i], r + (l - r) * weight, tol) << i;
    if (i >= 288) {
      ASSERT_EQ(g[0][i], original[0][i]);
      ASSERT_EQ(g[1][i], original[1][i]);
    }
  }
  EXPECT_EQ(state.blend_weights[143], 0.5f);
  EXPECT_EQ(state.blend_weights[144], 0.5f);  // the fade starts at cos 0
  EXPECT_LT(state.blend_weights[287], 1e-4f);

  // The first call fixes the count: a later call with another count blends 288 lines.
  GranuleSpectrum again = original;
  blend_stereo_lines(state, again, 10);
  EXPECT_EQ(state.blend_count, 288);
  EXPECT_EQ(again, g);

  // A new stream builds its own weights.
  init_hybrid_tables(state, 0, 0, 576, 30);
  again = original;
  blend_stereo_lines(state, again, 10);
  EXPECT_EQ(state.blend_count, 10);
  EXPECT_EQ(again[0][10], original[0][10]);
}

TEST(StereoBlend, OddAndOversizedCounts) {
  std::mt19937 rng(test_seed());
  struct Case {
    int count;
    int blended;
    std::vector<float> weights;
  };
  const Case cases[] = {
      {5, 5, {0.5f, 0.5f, 0.5f, 0.25f, 0.0f}},  // odd: the last line keeps weight 0
      {1, 1, {0.0f}},
      {400, 288, {}},
  };
  for (const Case& c : cases) {
    HybridState state;
    init_hybrid_tables(state, 0, 0, 576, 30);
    const GranuleSpectrum original = random_granule(rng);
    GranuleSpectrum g = original;
    blend_stereo_lines(state, g, c.count);
    EXPECT_EQ(state.blend_count, c.blended) << c.count;
    for (size_t i = 0; i < c.weights.size(); ++i) {
      EXPECT_NEAR(state.blend_weights[i], c.weights[i], 1e-7) << c.count << " " << i;
    }
    if (c.count % 2 == 1) {
      EXPECT_EQ(g[0][c.count - 1], original[0][c.count - 1]);
      EXPECT_EQ(g[1][c.count - 1], original[1][c.count - 1]);
    }
    for (int i = c.blended; i < 576; ++i) ASSERT_EQ(g[0][i], original[0][i]) << i;
  }
}

}  // namespace
}  // namespace velqa::layer3
