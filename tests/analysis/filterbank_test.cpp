#include "analysis/filterbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "analysis/analysis_window.h"
#include "input/input_stage.h"

namespace velqa::analysis {
namespace {

constexpr double EPS = 0x1p-24;  // half an ulp of 1.0f: the unit of single-precision rounding

uint32_t test_seed() {
  static const uint32_t seed = [] {
    const char* env = std::getenv("VELQA_TEST_SEED");
    const uint32_t s =
        env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::cout << "filterbank test seed: " << s << " (set VELQA_TEST_SEED to repeat)\n";
    return s;
  }();
  return seed;
}

// Direct evaluation of the standard analysis filterbank for one slot, in
// double: S[k] = sum_i cos((2k + 1)((i mod 64) - 16) pi / 64) w[i] x[i].
// `scale` receives sum_i |w[i] x[i]|, the magnitude the rounding error scales with.
struct Reference {
  double cosines[32][64];
  Reference() {
    for (int k = 0; k < 32; ++k) {
      for (int i = 0; i < 64; ++i) {
        cosines[k][i] = std::cos((2 * k + 1) * (i - 16) * std::numbers::pi / 64);
      }
    }
  }
  void slot(const std::array<float, 512>& w, const float* x, double* s, double& scale) const {
    scale = 0.0;
    for (int k = 0; k < 32; ++k) s[k] = 0.0;
    for (int i = 0; i < 512; ++i) {
      const double p = static_cast<double>(w[i]) * x[i];
      scale += std::fabs(p);
      for (int k = 0; k < 32; ++k) s[k] += cosines[k][i % 64] * p;
    }
  }
};

const Reference& reference() {
  static const Reference r;
  return r;
}

// Signals of one ChannelBuffer (1920 samples), in 16-bit PCM units.
enum class Signal { kPcmNoise, kSine };

input::ChannelBuffer make_buffer(Signal kind, std::mt19937& rng, double frequency_hz = 997.0) {
  input::ChannelBuffer b{};
  std::uniform_int_distribution<int> pcm(-32768, 32767);
  for (size_t i = 0; i < b.size(); ++i) {
    b[i] = kind == Signal::kPcmNoise
               ? static_cast<float>(pcm(rng))
               : static_cast<float>(32767.0 * std::sin(2 * std::numbers::pi * frequency_hz *
                                                       static_cast<double>(i) / 44100.0));
  }
  return b;
}

// Largest |fast - direct| / (eps x sum |w x|) over the slots of a driver run.
double worst_error_ratio(const float* input, int slots, const float* output, int slot_stride,
                         int subband_stride) {
  double worst = 0.0;
  double s[32];
  double scale = 0.0;
  for (int t = 0; t < slots; ++t) {
    reference().slot(ANALYSIS_WINDOW, input + 32 * (slots - 1 - t), s, scale);
    for (int k = 0; k < 32; ++k) {
      const double err = std::fabs(output[t * slot_stride + k * subband_stride] - s[k]);
      worst = std::max(worst, scale > 0.0 ? err / (EPS * scale) : err);
    }
  }
  return worst;
}

// Error bounds, in units of eps x sum_i |w[i] x[i]| per subband sample.
// Rounding happens in the float windowed sums and folded values and in the
// float intermediates of the transform levels, whose large odd-part values
// (divided by small factors 2 cos near pi/2) cancel in the outputs. Measured
// maxima over 4500 buffers: full-scale sine 1.7, 16-bit noise 6.6 (a plain
// float evaluation of the direct windowing and matrix product reaches about
// 7 on the same measure); single impulses (every tap, below) 28.5. The bounds
// sit just above those, while any structural fault (index, sign, factor, lost
// halving) shows up at order 1 / eps larger.
struct DriverCase {
  const char* name;
  Signal signal;
  double bound;
};
constexpr DriverCase DRIVER_CASES[] = {
    {"full-scale sine", Signal::kSine, 4.0},
    {"16-bit noise", Signal::kPcmNoise, 12.0},
};

TEST(PolyphaseFilterbank, Layer12MatchesDirectEvaluation) {
  std::mt19937 rng(test_seed());
  for (const DriverCase& c : DRIVER_CASES) {
    for (int rep = 0; rep < 4; ++rep) {
      const input::ChannelBuffer in = make_buffer(c.signal, rng, 500.0 + 3000.0 * rep);
      SubbandBuffer out;
      polyphase_analyze_layer12(in.data(), out.layer12_channel(0));
      const double worst = worst_error_ratio(in.data(), LAYER12_SLOTS, out.values.data(), 64, 2);
      EXPECT_LE(worst, c.bound) << c.name;
      // The same input as channel 1 gives the same values at the odd positions.
      polyphase_analyze_layer12(in.data(), out.layer12_channel(1));
      for (int i = 0; i < 2304; i += 2) ASSERT_EQ(out.values[i], out.values[i + 1]) << i;
    }
  }
}

TEST(PolyphaseFilterbank, Layer3MatchesDirectEvaluation) {
  std::mt19937 rng(test_seed());
  for (const DriverCase& c : DRIVER_CASES) {
    for (int granule = 0; granule < 2; ++granule) {
      const input::ChannelBuffer in = make_buffer(c.signal, rng, 1234.5 + 5000.0 * granule);
      const int start = granule == 0 ? 576 : 0;
      SubbandBuffer out;
      polyphase_analyze_layer3(in.data() + start, out.layer3_half(0, 1 - granule));
      const double worst = worst_error_ratio(in.data() + start, LAYER3_SLOTS,
                                             out.layer3_half(0, 1 - granule), 1, 18);
      EXPECT_LE(worst, c.bound) << c.name << " granule " << granule;
    }
  }
}

// The drivers transform several slots side by side; every slot must equal
// the single-slot kernels bit for bit.
TEST(PolyphaseFilterbank, DriversEqualSingleSlotKernels) {
  std::mt19937 rng(test_seed());
  const input::ChannelBuffer in = make_buffer(Signal::kPcmNoise, rng);
  SubbandBuffer out;
  SubbandBuffer out3;
  polyphase_analyze_layer12(in.data(), out.layer12_channel(1));
  polyphase_analyze_layer3(in.data() + 576, out3.layer3_half(0, 0));
  float y[32];
  float s[32];
  for (int t = 0; t < LAYER12_SLOTS; ++t) {
    window_and_fold(FOLDED_WINDOW, in.data() + 32 * (35 - t), y);
    fast_matrix_32(y, s, 1);
    for (int k = 0; k < 32; ++k) ASSERT_EQ(out.layer12(t, k, 1), s[k]) << t << " " << k;
  }
  for (int t = 0; t < LAYER3_SLOTS; ++t) {
    window_and_fold(FOLDED_WINDOW, in.data() + 576 + 32 * (17 - t), y);
    fast_matrix_32(y, s, 1);
    for (int k = 0; k < 32; ++k) ASSERT_EQ(out3.layer3(0, 0, k, t), s[k]) << t << " " << k;
  }
}

// A unit impulse at each tap is the hardest case for the transform (worst:
// tap 241, subband 31, 28.5 eps |w x|); taps 48 + 64 j give exactly zero.
TEST(PolyphaseFilterbank, ImpulsesAtEveryTap) {
  double worst = 0.0;
  for (int p = 0; p < 512; ++p) {
    std::array<float, 512> x{};
    x[p] = 1.0f;
    float y[32];
    float s[32];
    window_and_fold(FOLDED_WINDOW, x.data(), y);
    fast_matrix_32(y, s, 1);
    if (p % 64 == 48) {
      for (float v : s) ASSERT_EQ(v, 0.0f) << p;
      continue;
    }
    worst = std::max(worst, worst_error_ratio(x.data(), 1, s, 0, 1));
  }
  EXPECT_LE(worst, 32.0);
}

TEST(PolyphaseFilterbank, ZeroInputGivesExactZero) {
  const input::ChannelBuffer in{};
  SubbandBuffer out;
  out.values.fill(1.0f);
  polyphase_analyze_layer12(in.data(), out.layer12_channel(0));
  polyphase_analyze_layer12(in.data(), out.layer12_channel(1));
  for (float v : out.values) ASSERT_EQ(v, 0.0f);
  out.values.fill(1.0f);
  polyphase_analyze_layer3(in.data(), out.layer3_half(1, 0));
  for (int i = 0; i < 2304; ++i) ASSERT_EQ(out.values[i], i >= 1152 && i < 1728 ? 0.0f : 1.0f);
}

// The eight coefficients w[48 + 64 j] have a zero matrix coefficient and are
// never used; any other coefficient is.
TEST(PolyphaseFilterbank, ZeroWeightCoefficientsAreUnused) {
  std::mt19937 rng(test_seed());
  const input::ChannelBuffer in = make_buffer(Signal::kPcmNoise, rng);
  SubbandBuffer expected;
  polyphase_analyze_layer12(in.data(), expected.layer12_channel(0));

  std::array<float, 512> changed = ANALYSIS_WINDOW;
  for (int j = 0; j < 8; ++j) changed[48 + 64 * j] = 0.25f * static_cast<float>(j + 1);
  const FoldedWindow folded = fold_window(changed);
  EXPECT_EQ(folded, FOLDED_WINDOW);
  SubbandBuffer out;
  polyphase_analyze(folded, in.data(), out.layer12_channel(0), LAYER12_SLOTS, 64, 2);
  EXPECT_EQ(out.values, expected.values);

  // Control: the injected window is really used.
  changed = ANALYSIS_WINDOW;
  changed[49] += 0.001f;
  polyphase_analyze(fold_window(changed), in.data(), out.layer12_channel(0), LAYER12_SLOTS, 64, 2);
  EXPECT_NE(out.values, expected.values);
}

// Only the elements each driver names are read, and only its view is written.
TEST(PolyphaseFilterbank, DriversReadAndWriteOnlyTheirSpans) {
  std::mt19937 rng(test_seed());
  const input::ChannelBuffer clean = make_buffer(Signal::kPcmNoise, rng);
  const float nan = std::numeric_limits<float>::quiet_NaN();

  // Layer I/II: elements 0..1631 in, even elements out for channel 0.
  input::ChannelBuffer in = clean;
  for (int i = 1632; i < 1920; ++i) in[i] = nan;
  SubbandBuffer out;
  out.values.fill(-3.0f);
  polyphase_analyze_layer12(in.data(), out.layer12_channel(0));
  for (int i = 0; i < 2304; ++i) {
    if (i % 2 == 1) {
      ASSERT_EQ(out.values[i], -3.0f) << i;
    } else {
      ASSERT_TRUE(std::isfinite(out.values[i])) << i;
    }
  }

  // Channel 1: odd elements only.
  out.values.fill(-3.0f);
  polyphase_analyze_layer12(in.data(), out.layer12_channel(1));
  for (int i = 0; i < 2304; i += 2) {
    ASSERT_EQ(out.values[i], -3.0f) << i;
    ASSERT_TRUE(std::isfinite(out.values[i + 1])) << i + 1;
  }

  // Layer III: granule 0 reads 576..1631, granule 1 reads 0..1055; 576 values out.
  for (int granule = 0; granule < 2; ++granule) {
    const int begin = granule == 0 ? 576 : 0;
    in = clean;
    for (int i = 0; i < 1920; ++i) {
      if (i < begin || i >= begin + 1056) in[i] = nan;
    }
    out.values.fill(-3.0f);
    float* dest = out.layer3_half(1, 1 - granule);
    polyphase_analyze_layer3(in.data() + begin, dest);
    for (int i = 0; i < 2304; ++i) {
      const bool inside = i >= dest - out.values.data() && i < dest - out.values.data() + 576;
      if (inside) {
        ASSERT_TRUE(std::isfinite(out.values[i])) << i;
      } else {
        ASSERT_EQ(out.values[i], -3.0f) << i;
      }
    }
  }
}

TEST(PolyphaseFilterbank, TablesMatchTheirDefinitions) {
  int at = 0;
  for (int n = 32; n >= 2; n /= 2) {
    for (int m = 0; m < n / 2; ++m) {
      const long double v =
          2.0L * std::cos(std::numbers::pi_v<long double> * (2 * m + 1) / (2 * n));
      EXPECT_EQ(COS_FACTORS[at], static_cast<float>(v)) << "N " << n << " m " << m;
      ++at;
    }
  }
  EXPECT_EQ(at, 31);
  EXPECT_EQ(COS_FACTORS[30], static_cast<float>(std::sqrt(2.0L)));
  // Folded window: 504 used coefficients (w[0], published as 0, is the only zero among them).
  int nonzero = 0;
  for (float v : FOLDED_WINDOW.values) nonzero += v != 0.0f;
  EXPECT_EQ(nonzero, 503);
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 64; ++i) {
      const float w = ANALYSIS_WINDOW[i + 64 * j];
      const float expected = i == 16 ? w : i == 48 ? 0.0f : i > 48 ? -w / 2 : w / 2;
      ASSERT_EQ(FOLDED_WINDOW.values[i + 64 * j], expected) << i + 64 * j;
    }
  }
}

}  // namespace
}  // namespace velqa::analysis
