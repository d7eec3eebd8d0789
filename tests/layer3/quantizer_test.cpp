// Quantizer tables, the quantizer with its cache, the bit estimate and the two
// noise models, against direct formulas in double precision.
#include "layer3/quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "layer3/granule_analysis.h"

namespace velqa::layer3 {
namespace {

// MPEG-1 44100 Hz: band widths 4 4 4 4 4 4 6 6 8 8 10 12 16 20 24 28 34 42 50 54 76.
QuantizerState mono_state(int32_t coded_lines = 418) {
  QuantizerState q;
  quantizer_setup(q, coded_lines, coded_lines, 0, 1, 0);
  // These tests call the quantizer's steps directly, not through code_granule, so the channel and
  // band counts of the call have to be filled in by hand. Channel 1 gets 0 bands.
  q.scratch.call_channels = 1;
  q.scratch.call_nsfb = {q.setup.nsfb[0], 0};
  return q;
}

TEST(Pow34, MatchesTheSegmentFitAtExactValues) {
  const float in[3] = {1.0f, -8.0f, 0.0f};
  float out[3];
  pow34(in, out, 3);
  // The expected values are those of the fit, not of the power function: 1.00004411 and 4.75703812
  // both lie about 4.4e-5 (relative) above the exact result, just inside the 5e-5 bound of the
  // next test.
  EXPECT_FLOAT_EQ(out[0], 1.00004411f);
  EXPECT_FLOAT_EQ(out[1], 4.75703812f);  // sign ignored; exact 8^0.75 = 4.75682846
  EXPECT_EQ(out[2], 0.0f);
}

TEST(Pow34, StaysWithinFiveTimesTenToTheMinusFiveOfThePowerFunction) {
  std::mt19937 rng(1234);
  SCOPED_TRACE("seed 1234");
  std::uniform_real_distribution<float> exponent(-20.0f, 25.0f);
  std::vector<float> in(4096), out(4096);
  for (float& v : in) v = std::exp2(exponent(rng)) * (rng() & 1 ? -1.0f : 1.0f);
  pow34(in.data(), out.data(), static_cast<int32_t>(in.size()));
  for (size_t i = 0; i < in.size(); ++i) {
    const double exact = std::pow(std::fabs(static_cast<double>(in[i])), 0.75);
    // The ratio makes the tolerance relative over the whole range of 2^-20 to 2^25. The inputs are
    // signed powers of two, so the divisor cannot be 0.
    EXPECT_NEAR(out[i] / exact, 1.0, 5e-5) << in[i];
  }
}

TEST(QuantizerTables, BitCost) {
  const QuantizerTables& t = quantizer_tables();
  const int32_t first[12] = {0, 22, 36, 44, 50, 55, 59, 62, 65, 68, 70, 72};
  for (int32_t m = 0; m < 12; ++m) EXPECT_EQ(t.BIT_COST[m], first[m]) << m;
  struct Case {
    int32_t m, cost;
  };
  // The cases sit on both sides of each change: 255 still costs 143, 256 to 511 share 176, 512 to
  // 2047 share 208, and from 2048 the cost is 240.
  for (const Case& c : {Case{15, 79}, Case{100, 122}, Case{255, 143}, Case{256, 176},
                        Case{300, 176}, Case{511, 176}, Case{512, 208}, Case{2047, 208},
                        Case{2048, 240}, Case{5000, 240}, Case{8206, 240}}) {
    EXPECT_EQ(bit_cost(t, c.m), c.cost) << c.m;
  }
}

TEST(QuantizerTables, NoiseTables) {
  const QuantizerTables& t = quantizer_tables();
  struct Case {
    int32_t i;
    float power, db;
  };
  // NOISE_DB[i] is the running mean of NOISE_POWER[0..i] in dB, not the dB value of entry i. For i
  // = 1, (0.0525 + 0.1485) / 2 = 0.1005, which is -9.98 dB.
  for (const Case& c :
       {Case{0, 0.0525f, -12.80f}, Case{1, 0.1485f, -9.98f}, Case{2, 0.2353f, -8.37f}}) {
    EXPECT_NEAR(t.NOISE_POWER[c.i], c.power, 5e-4) << c.i;
    EXPECT_NEAR(t.NOISE_DB[c.i], c.db, 5e-3) << c.i;
  }
  EXPECT_NEAR(t.NOISE_POWER[255], 5.957f, 5e-3);
  EXPECT_NEAR(t.NOISE_POWER_COARSE[0], 0.9407f, 5e-4);
  EXPECT_NEAR(t.NOISE_DB_COARSE[0], -0.266f, 5e-3);
  // Coarse entry j stands for the 32 magnitudes from 32 * j and is evaluated in their middle:
  // entry 3 covers 96 to 127 and uses 112.
  EXPECT_FLOAT_EQ(t.NOISE_POWER_COARSE[3], static_cast<float>(noise_power_of(16 + 32 * 3)));
  // The running mean of the coarse table, computed directly.
  double sum = 0.0;
  for (int32_t j = 0; j < 256; ++j) sum += t.NOISE_POWER_COARSE[j];
  EXPECT_NEAR(t.NOISE_DB_COARSE[255], 10.0 * std::log10(sum / 256.0), 1e-4);
}

TEST(QuantizerTables, StepTableAndZeroStepConstants) {
  const QuantizerTables& t = quantizer_tables();
  EXPECT_EQ(t.STEP_INV34[8], 1.0f);
  for (int32_t i : {0, 7, 20, 127}) {
    EXPECT_FLOAT_EQ(t.STEP_INV34[i], static_cast<float>(std::exp2(-3.0 * (i - 8) / 16.0)));
  }
  // A peak p quantizes to 0 once p * 2^(-3(s-8)/16) + 0.4054 is below 1. Solved for s, the
  // smallest such integer step is the floor of k ln(p) + c; the 9 is the unit step 8 plus one to
  // pass the boundary. For p = 2 this gives 18.33, so step 18: 0.545 + 0.4054 truncates to 0,
  // while step 17 gives 0.621 + 0.4054 and so 1.
  const double k = 16.0 / (3.0 * std::log(2.0));
  const double c = 9.0 - k * std::log(0.5946);
  EXPECT_FLOAT_EQ(ZERO_STEP_K, static_cast<float>(k));
  EXPECT_FLOAT_EQ(ZERO_STEP_C, static_cast<float>(c));
  // This is the peak at which the rule yields 0.99, about 0.21. Below it the floor would be 0 or
  // negative, and step 0 already quantizes the peak to 0.
  EXPECT_FLOAT_EQ(ZERO_PEAK_MIN, static_cast<float>(std::exp((0.99 - c) / k)));
}

TEST(Quantizer, RoundingOffsetAtStepEight) {
  int32_t out[2];
  // Step 8 has scale 1, so only the offset decides: 0.5946 + 0.4054 reaches 1, while 0.5945 +
  // 0.4054 = 0.9999 truncates to 0.
  const float v[2] = {0.5946f, 0.5945f};
  quantize_lines(v, out, 2, quantizer_tables().STEP_INV34[8]);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
}

TEST(Quantizer, ClipsAtTheLargestCodableMagnitude) {
  int32_t out[3];
  // Infinity has no defined conversion to an integer in C++, so the limit must act before the
  // truncation.
  const float v[3] = {1e6f, 8206.5f, INFINITY};
  quantize_lines(v, out, 3, 1.0f);
  EXPECT_EQ(out[0], MAX_CODABLE_MAGNITUDE);
  EXPECT_EQ(out[1], MAX_CODABLE_MAGNITUDE);
  EXPECT_EQ(out[2], MAX_CODABLE_MAGNITUDE);
}

TEST(Quantizer, SetupBandsAndInitialState) {
  QuantizerState q;
  // A partly covered band counts as a whole one: 72 stereo lines end inside the band from 62 to
  // 74, which gives 12 bands. The 418 coded lines end exactly at boundary 21.
  EXPECT_EQ(quantizer_setup(q, 418, 72, 1, 1, 0), 12);  // 44100 Hz joint stereo
  EXPECT_EQ(q.setup.nsfb[0], 21);
  EXPECT_EQ(q.setup.is_start_sfb, 12);
  EXPECT_EQ(q.setup.illegal_is_pos, 7);
  EXPECT_EQ(q.history.bias, -100);
  EXPECT_EQ(q.history.saved_bias[1], -100);
  EXPECT_EQ(q.history.step[0][20], 35);
  // In joint stereo the second channel's steps start at 35 only below is_start_sfb; from band 12
  // on they are 0.
  EXPECT_EQ(q.history.step[1][11], 35);
  EXPECT_EQ(q.history.step[1][12], 0);
  EXPECT_EQ(q.history.avg_nmr, 40.0f);
  EXPECT_EQ(q.history.avg_rate, 0.05f);
  // A second set-up on the same state must replace the band table and the illegal position left by
  // the first.
  EXPECT_EQ(quantizer_setup(q, 100, 100, 0, 0, 0), 12);  // 22050 Hz: boundary 12 is 116
  EXPECT_EQ(q.setup.illegal_is_pos, 999);
  EXPECT_EQ(q.setup.bands.band_width[0], 6);
}

TEST(Quantizer, EstimateBits) {
  QuantizerState q = mono_state(4);  // one band of width 4
  ASSERT_EQ(q.scratch.call_nsfb[0], 1);
  struct Case {
    int32_t band_max, bits;
  };
  // Costs are in sixteenths of a bit per line, and the sum is truncated: a maximum of 1 costs 22 *
  // 4 / 16 = 5.5, so 5 bits, and 300 costs 176 * 4 / 16 = 44.
  for (const Case& c : {Case{1, 5}, Case{0, 0}, Case{300, 44}, Case{5000, 60}}) {
    q.scratch.band_max[0][0] = c.band_max;
    EXPECT_EQ(estimate_bits(q), c.bits) << c.band_max;
  }
}

TEST(Quantizer, EstimateBandMaxIsTheLargestQuantizedMagnitude) {
  QuantizerState q = mono_state();
  std::mt19937 rng(99);
  SCOPED_TRACE("seed 99");
  std::uniform_real_distribution<float> mag(0.0f, 300.0f);
  for (float& v : q.scratch.xr34[0]) v = mag(rng);
  for (int32_t sfb = 0; sfb < q.setup.nsfb[0]; ++sfb) {
    const float* v = q.scratch.xr34[0].data() + q.setup.bands.band_start[sfb];
    q.scratch.band_peak34[0][sfb] = *std::max_element(v, v + q.setup.bands.band_width[sfb]);
    q.history.step[0][sfb] = 3 * sfb;
  }
  // The estimate sees only the band peak; it can equal the true maximum because quantizing
  // preserves order. It has to run before quantize_bands, which reads band_max and clears bands
  // where it is 0.
  estimate_band_max(q);
  invalidate_quant_cache(q);
  quantize_bands(q);
  for (int32_t sfb = 0; sfb < q.setup.nsfb[0]; ++sfb) {
    const int32_t* out = q.scratch.quantized[0].data() + q.setup.bands.band_start[sfb];
    EXPECT_EQ(q.scratch.band_max[0][sfb],
              *std::max_element(out, out + q.setup.bands.band_width[sfb]))
        << sfb;
  }
}

TEST(Quantizer, QuantizeBandsFollowsTheFormulaAndItsCache) {
  QuantizerState q = mono_state();
  for (int32_t i = 0; i < GRANULE_LINES; ++i)
    q.scratch.xr34[0][i] = 0.37f * static_cast<float>(i % 97);
  for (int32_t sfb = 0; sfb < q.setup.nsfb[0]; ++sfb) {
    q.history.step[0][sfb] = 10 + sfb;
    q.scratch.band_max[0][sfb] = 1;  // non-zero: quantize every line
  }
  invalidate_quant_cache(q);
  quantize_bands(q);
  for (int32_t sfb = 0; sfb < q.setup.nsfb[0]; ++sfb) {
    const double inv = std::exp2(-3.0 * (q.history.step[0][sfb] - 8) / 16.0);
    for (int32_t i = q.setup.bands.band_start[sfb]; i < q.setup.bands.band_start[sfb + 1]; ++i) {
      const double x = q.scratch.xr34[0][i] * inv + 0.4054;
      // The reference is in double and the quantizer in single precision, so a sum within 1e-5 of
      // an integer may truncate to either side. Elsewhere the match must be exact.
      ASSERT_NEAR(q.scratch.quantized[0][i], std::trunc(x),
                  std::fabs(x - std::round(x)) < 1e-5 ? 1 : 0)
          << i;
    }
  }
  // Only bands whose step changed are quantized again.
  q.scratch.quantized[0][0] = -1;  // band 0, unchanged
  q.scratch.quantized[0][4] = -1;  // band 1, step changes
  q.history.step[0][1] += 1;
  quantize_bands(q);
  // Quantizing a non-negative value cannot give -1, so a surviving -1 proves that the line was not
  // written.
  EXPECT_EQ(q.scratch.quantized[0][0], -1);
  EXPECT_NE(q.scratch.quantized[0][4], -1);
  // A band whose maximum is 0 is cleared without quantizing.
  q.scratch.band_max[0][2] = 0;
  q.history.step[0][2] += 1;
  quantize_bands(q);
  for (int32_t i = 8; i < 12; ++i) EXPECT_EQ(q.scratch.quantized[0][i], 0);
  // Lines above the coded bands are never written.
  QuantizerState narrow = mono_state(20);
  narrow.scratch.xr34[0].fill(100.0f);
  for (int32_t sfb = 0; sfb < narrow.setup.nsfb[0]; ++sfb) narrow.scratch.band_max[0][sfb] = 1;
  quantize_bands(narrow);
  EXPECT_GT(narrow.scratch.quantized[0][19], 0);
  EXPECT_EQ(narrow.scratch.quantized[0][20], 0);
}

TEST(Quantizer, NoiseFast) {
  QuantizerState q = mono_state();
  q.scratch.band_max[0][0] = 0;
  q.history.step[0][0] = 0;
  q.scratch.band_max[0][1] = 0;
  q.history.step[0][1] = 10;
  q.scratch.band_max[0][2] = 1000;  // coarse index 31
  q.history.step[0][2] = 4;
  noise_fast(q);
  const QuantizerTables& t = quantizer_tables();
  EXPECT_NEAR(q.scratch.noise_db[0][0], -12.80f, 5e-3);
  // Each step adds 1.505 dB, since it scales amplitude by 2^(1/4) and so power by 2^(1/2); step 10
  // adds 15.05 dB. The table is indexed by the band's maximum, from 256 on by the maximum divided
  // by 32.
  EXPECT_FLOAT_EQ(q.scratch.noise_db[0][1], 15.05f + t.NOISE_DB[0]);
  EXPECT_FLOAT_EQ(q.scratch.noise_db[0][2], 1.505f * 4 + t.NOISE_DB_COARSE[31]);
}

TEST(Quantizer, NoiseFastBandUsesItsOwnRoundingOffset) {
  QuantizerState q = mono_state();
  q.history.step[0][0] = 8;
  q.scratch.band_peak34[0][0] = 0.5935f;  // + 0.4074 reaches 1, + 0.4054 does not
  noise_fast_band(q, 0, 0);
  EXPECT_EQ(q.scratch.band_max[0][0], 1);
  // Both functions write band_max from the same peak, so whichever ran last decides its value:
  // 0.5935 + 0.4074 = 1.0009 gives 1, and 0.5935 + 0.4054 = 0.9989 gives 0.
  estimate_band_max(q);
  EXPECT_EQ(q.scratch.band_max[0][0], 0);
}

TEST(Quantizer, NoiseExactMatchesTheDirectSum) {
  QuantizerState q = mono_state();
  std::mt19937 rng(7);
  SCOPED_TRACE("seed 7");
  std::uniform_real_distribution<float> mag(0.0f, 5000.0f);
  for (float& v : q.scratch.xr34[0]) v = mag(rng) * mag(rng) / 5000.0f;
  const QuantizerTables& t = quantizer_tables();
  for (int32_t sfb = 0; sfb < q.setup.nsfb[0]; ++sfb) q.history.step[0][sfb] = 2 * sfb;
  invalidate_quant_cache(q);
  noise_exact(q);
  for (int32_t sfb = 0; sfb < q.setup.nsfb[0]; ++sfb) {
    const int32_t k = q.history.step[0][sfb];
    double sum = 0.0;
    for (int32_t i = q.setup.bands.band_start[sfb]; i < q.setup.bands.band_start[sfb + 1]; ++i) {
      const int32_t m = static_cast<int32_t>(q.scratch.xr34[0][i] * t.STEP_INV34[k] + 0.4054f);
      // The sum takes m without the limit on codable magnitudes. That does no harm, because all
      // values from 8160 up share coarse entry 255.
      sum += m < 256 ? t.NOISE_POWER[m] : t.NOISE_POWER_COARSE[std::min(m >> 5, 255)];
    }
    // The logarithm is defined even for a band of zeros, as NOISE_POWER[0] is about 0.0525.
    // Subtracting the width turns the sum into a mean per line.
    const double db =
        10.0 * std::log10(sum) - 10.0 * std::log10(q.setup.bands.band_width[sfb]) + 1.505 * k;
    EXPECT_NEAR(q.scratch.noise_db[0][sfb], db, 1e-3) << sfb;
    EXPECT_EQ(q.scratch.quant_cache[0][sfb], k);
  }
  // Bands evaluated at their current step keep their value.
  q.scratch.noise_db[0][3] = 123.0f;
  noise_exact_band(q, 0, 3);
  EXPECT_EQ(q.scratch.noise_db[0][3], 123.0f);
  // The new step no longer equals the one in quant_cache, which forces the band to be evaluated
  // again and the planted 123 to be replaced.
  q.history.step[0][3] += 1;
  noise_exact_band(q, 0, 3);
  EXPECT_NE(q.scratch.noise_db[0][3], 123.0f);
}

// The zero-step rule against brute-force quantization of the band peak: the
// smallest step whose quantized peak is 0. The rule is exact except where
// K ln(peak) + C lies within 1e-3 of an integer (single-precision rounding of
// the logarithm and of the constants), where it may be one step off.
TEST(ZeroStep, MatchesBruteForceQuantization) {
  QuantizerState q = mono_state(4);
  const QuantizerTables& t = quantizer_tables();
  int32_t checked = 0;
  // The factor 1.0137 moves the rule by about 0.1 step, so each step is tried with some ten peaks,
  // over about 1000 rounds in all.
  for (double peak = 0.15; peak < 2e5; peak *= 1.0137) {
    const float p = static_cast<float>(peak);
    // A line whose |x|^(3/4) is p (up to pow34's error; the peak is measured).
    ChannelSpectrum spectrum{};
    spectrum[1] = static_cast<float>(std::pow(peak, 4.0 / 3.0));
    measure_peaks(q, &spectrum);
    // The brute-force search uses the measured peak, so the error of pow34 affects both sides
    // alike and cannot cause a mismatch.
    const float measured = q.scratch.band_peak34[0][0];
    int32_t brute = 0;
    // The bound keeps the index inside the step table should no step bring the peak to 0.
    while (brute < STEP_COUNT - 1 &&
           static_cast<int32_t>(measured * t.STEP_INV34[brute] + 0.4054f) > 0) {
      ++brute;
    }
    const double exact = std::log(measured) * (16.0 / (3.0 * std::log(2.0))) + 13.0000458;
    const bool near_boundary = std::fabs(exact - std::round(exact)) < 1e-3;
    if (measured < ZERO_PEAK_MIN) {
      EXPECT_EQ(q.scratch.zero_step[0][0], 0) << p;
      EXPECT_EQ(brute, 0) << p;
    } else if (near_boundary) {
      EXPECT_NEAR(q.scratch.zero_step[0][0], brute, 1) << p;
    } else {
      EXPECT_EQ(q.scratch.zero_step[0][0], brute) << p;
    }
    ++checked;
  }
  EXPECT_GT(checked, 900);
}

}  // namespace
}  // namespace velqa::layer3
