// Lookup tables of the model and the table-driven root, inverse root and
// logarithm, against direct double-precision formulas.
#include "analysis/psy_fast_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace velqa::analysis {
namespace {

const PsyConstTables& T() { return psy_const_tables(); }

// x with its mantissa cut to the 7 bits the tables resolve.
float cut7(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0xFFFF0000u); }

TEST(PsyFastMath, ArcsineTable) {
  const uint8_t listed[52] = {0,  1,  1,  2,  3,  3,  4,  4,  5,  6,  6,  7,  8,
                              8,  9,  10, 10, 11, 12, 12, 13, 14, 14, 15, 16, 16,
                              17, 18, 18, 19, 20, 21, 21, 22, 23, 24, 24, 25, 26,
                              27, 28, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38};
  for (int32_t k = 0; k < 52; ++k) EXPECT_EQ(T().arcsine_table[k], listed[k]) << k;
}

TEST(PsyFastMath, SmallTables) {
  EXPECT_EQ(T().log2_table[0], 0);
  EXPECT_EQ(T().log2_table[64], 75);  // 128 log2 1.5 = 74.9
  // Entry k holds 128 log2(1 + k/128), rounded. For k = 127 that is 127.28, so 127, one short of
  // the 128 a whole octave adds.
  EXPECT_EQ(T().log2_table[127], 127);
  // The entries are 2 cos with 256 steps to a full turn: step 128 is half a turn (-2), step 64 a
  // quarter (0) and step 32 an eighth, 2 cos 45 degrees = sqrt 2.
  EXPECT_EQ(T().phase_cos_table[0], 2.0f);
  EXPECT_EQ(T().phase_cos_table[128], -2.0f);
  EXPECT_NEAR(T().phase_cos_table[64], 0.0f, 1e-7);
  EXPECT_FLOAT_EQ(T().phase_cos_table[32], static_cast<float>(std::sqrt(2.0)));
  EXPECT_EQ(T().snr_step_table[0], 1.0f);
  for (int32_t i = 0; i < 200; ++i) {
    // The tolerance shrinks with the entry: number 199 is about 1.06e-5, where a fixed 1e-6 would
    // let an error of nearly 10 % pass.
    EXPECT_NEAR(T().snr_step_table[i], std::pow(10.0, -i / 40.0), 1e-6 * std::pow(10.0, -i / 40.0));
  }
  EXPECT_EQ(T().sqrt_half, 0.70710677f);
  double sum_1024 = 0.0;
  double sum_512 = 0.0;
  for (float w : T().window_1024) sum_1024 += w;
  for (float w : T().window_512) sum_512 += w;
  EXPECT_NEAR(sum_1024, 1.0, 1e-6);
  EXPECT_NEAR(sum_512, 1.0, 1e-6);
  EXPECT_EQ(T().window_1024[0], T().window_1024[1023]);
  // SPLIT_TWIDDLE[i] = (-sin(pi i/512), -cos(pi i/512)).
  EXPECT_NEAR(T().split_twiddle[2 * 100], -std::sin(std::numbers::pi * 100 / 512), 1e-7);
  EXPECT_NEAR(T().split_twiddle[2 * 100 + 1], -std::cos(std::numbers::pi * 100 / 512), 1e-7);
  EXPECT_NEAR(T().fft_twiddle[2 * 128 + 1], -1.0f, 1e-7);
}

TEST(PsyFastMath, RootTablePatterns) {
  // x_0 = 0.5, x_128 = 1, x_255 = 1.9921875.
  EXPECT_EQ(T().root_table[128].sqrt, 0x3F800000u - 0x1F800000u);
  // The offsets stand for the halved exponent: 0.5 and 1.0 have exponent fields 126 and 127, both
  // 63 when halved, and 63 << 23 is 0x1F800000. Adding that to the sqrt pattern gives 1.0f back;
  // subtracting it from the rsqrt pattern gives 0x42800000 = 64.0f, the scale of
  // fast_scaled_rsqrt.
  EXPECT_EQ(T().root_table[128].rsqrt, 0x3F800000u + 0x22800000u);
  EXPECT_EQ(T().root_table[0].sqrt, std::bit_cast<uint32_t>(0.70710677f) - 0x1F800000u);
}

TEST(PsyFastMath, ValuesAtZero) {
  // Zero has exponent field 0, which reads as 2^-127: -127 x 128 = -16256.
  EXPECT_EQ(log2_q7(T(), 0.0f), -16256);
  const float r0 = fast_sqrt(T(), 0.0f);
  EXPECT_GT(r0, 0.0f);
  // The same reading gives sqrt(2^-127) = 2^-63.5 = 7.7e-20, so a zero argument yields a tiny
  // positive root and dividing by it stays finite.
  EXPECT_NEAR(r0, 7.7e-20, 0.05e-20);
  EXPECT_EQ(log2_q7(T(), 1.0f), 0);
  EXPECT_EQ(log2_q7(T(), 2.0f), 128);
  EXPECT_EQ(log2_q7(T(), 1073741824.0f), 3840);
  EXPECT_EQ(fast_sqrt(T(), 4.0f), 2.0f);
  EXPECT_EQ(fast_scaled_rsqrt(T(), 4.0f), 32.0f);
}

// Sweep over 2^-60 .. 2^60 with irregular steps.
TEST(PsyFastMath, AccuracyOverASweep) {
  for (double x = std::ldexp(1.0, -60); x < std::ldexp(1.0, 60); x *= 1.0137) {
    const float xf = static_cast<float>(x);
    const double xc = cut7(xf);
    SCOPED_TRACE(x);
    // Exactly the root of the cut value, 0.4 % at most below the true root.
    ASSERT_EQ(fast_sqrt(T(), xf), static_cast<float>(std::sqrt(xc)));
    ASSERT_EQ(fast_scaled_rsqrt(T(), xf), static_cast<float>(64.0 / std::sqrt(xc)));
    ASSERT_LE(fast_sqrt(T(), xf), std::sqrt(xf) * (1 + 1e-7));
    // The worst cut is a mantissa just under 1 + 1/128 falling to 1: the root shrinks by 1 -
    // 1/sqrt(1.0078125) = 0.00388.
    ASSERT_GE(fast_sqrt(T(), xf), std::sqrt(xf) * (1 - 0.0039));
    // log2_q7: table rounding (half a unit) plus the mantissa cut (under 1.45 units).
    const double exact = 128.0 * std::log2(static_cast<double>(xf));
    ASSERT_LE(log2_q7(T(), xf), exact + 0.5);
    ASSERT_GE(log2_q7(T(), xf), exact - 1.95);
  }
}

TEST(PsyFastMath, RoundNearestTiesToEven) {
  const double in[] = {0.0,  0.4,  0.5,   1.5,     2.5,       -0.5,
                       -2.5, -2.6, 44.49, -9031.4, 1e6 + 0.5, -38230.9};
  // Halves go to the even neighbour, so 1.5 and 2.5 both give 2, and 1000000.5 gives 1000000.
  const int32_t out[] = {0, 0, 0, 2, 2, 0, -2, -3, 44, -9031, 1000000, -38231};
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(round_nearest(in[i]), out[i]) << in[i];
}

}  // namespace
}  // namespace velqa::analysis
