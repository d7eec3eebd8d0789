// Sample format and rate conversion: plans, filter design, kernels against a
// direct reference, consumption without drift, reads bounded by `need`.
#include "input/rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

namespace velqa::input {
namespace {

constexpr int32_t FRAMES = 1152;

struct Converter {
  std::unique_ptr<ConverterState> state = std::make_unique<ConverterState>();
  int32_t need = 0;
  int32_t passband = -1;
};

Converter make_converter(int32_t rate_in, int32_t ch_in, int32_t bits, int32_t rate_out,
                         int32_t ch_out) {
  Converter c;
  c.need = rate_converter_init(*c.state, rate_in, ch_in, bits, rate_out, ch_out, c.passband);
  return c;
}

// --------------------------------------------------------------------------
// Plans.

struct PlanCase {
  int32_t rate_in, ch_in, bits, rate_out, ch_out;
  int32_t conv_mode, taps2, phases2, step_int2, step_frac2, terms2;  // -1: not checked
  int32_t in_samples, need, passband;
};

void PrintTo(const PlanCase& t, std::ostream* os) {
  *os << t.rate_in << " Hz " << t.bits << "-bit " << t.ch_in << " ch -> " << t.rate_out << " Hz "
      << t.ch_out << " ch";
}

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, StagesAndNeed) {
  const PlanCase& t = GetParam();
  Converter c = make_converter(t.rate_in, t.ch_in, t.bits, t.rate_out, t.ch_out);
  const ConverterState& s = *c.state;
  EXPECT_EQ(s.conv_mode, t.conv_mode);
  EXPECT_EQ(s.stage2.taps, t.taps2);
  EXPECT_EQ(s.stage2.phases, t.phases2);
  if (t.step_int2 >= 0) {
    EXPECT_EQ(s.stage2.step_int, t.step_int2);
  }
  if (t.step_frac2 >= 0) {
    EXPECT_EQ(s.stage2.step_frac, t.step_frac2);
  }
  if (t.terms2 >= 0) {
    EXPECT_EQ(s.stage2.cosine_terms, t.terms2);
  }
  EXPECT_EQ(s.in_samples, t.in_samples);
  EXPECT_EQ(c.need, t.need);
  EXPECT_EQ(c.passband, t.passband);
  EXPECT_EQ(s.out_bytes, 2304 * t.ch_out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanTest,
    ::testing::Values(
        PlanCase{44100, 2, 16, 22050, 2, CONV_FIR, 25, 1, 2, 0, 11, 2329, 9316, 9922},
        PlanCase{11025, 1, 16, 22050, 1, CONV_DOUBLE, 1, 2, 0, 1, -1, 577, 1154, 4961},
        PlanCase{11025, 1, 16, 44100, 1, CONV_UPSAMPLE, 1, 4, 0, 1, -1, 289, 578, 4961},
        PlanCase{48000, 2, 16, 44100, 2, CONV_TWO_STAGE, 15, 7, -1, -1, -1, 1400, 5600, 19845},
        PlanCase{44100, 2, 16, 32000, 2, CONV_TWO_STAGE, 19, 40, 1, 23, 11, 1738, 6952, 14400},
        PlanCase{48000, 1, 16, 24000, 1, CONV_FIR, 25, 1, 2, 0, 11, 2329, 4658, 10800},
        PlanCase{22050, 1, 8, 22050, 1, CONV_COPY, 1, 1, 1, 0, -1, 1153, 1153, 9922},
        PlanCase{44100, 2, 16, 44100, 1, CONV_COPY, 1, 1, 1, 0, -1, 1153, 4612, 19845}));

TEST(Plan, TwoStageIntermediateRates) {
  EXPECT_EQ(find_intermediate_rate(48000, 44100), 50400);  // i = 20
  EXPECT_EQ(find_intermediate_rate(44100, 32000), 50400);  // i = 7
  Converter c = make_converter(48000, 2, 16, 44100, 2);
  EXPECT_EQ(c.state->stage1.phases, 21);
  EXPECT_EQ(c.state->stage1.taps, 1);
  EXPECT_EQ(c.state->stage1.step_frac, 20);
  Converter d = make_converter(44100, 2, 16, 32000, 2);
  EXPECT_EQ(d.state->stage1.phases, 8);
  EXPECT_EQ(d.state->stage2.table_size, 760);
}

// Rate pairs with no intermediate rate or too large a table: two stages through
// the smallest multiple k x b (k >= 2) above the input rate.
TEST(Plan, TwoStagesThroughAMultipleOfTheOutputRate) {
  struct Case {
    int32_t rate_in, rate_out, inter_rate, taps2, step_int2;
  };
  const Case cases[] = {
      // The searched candidates all have stage-2 tables of thousands of rows.
      {47999, 24000, 48000, 25, 2},
      {48000, 44099, 88198, 25, 2},
      {44101, 44100, 88200, 25, 2},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.rate_in << " -> " << t.rate_out);
    EXPECT_EQ(multiple_intermediate_rate(t.rate_in, t.rate_out), t.inter_rate);
    Converter c = make_converter(t.rate_in, 1, 16, t.rate_out, 1);
    const ConverterState& s = *c.state;
    ASSERT_GT(c.need, 0);
    EXPECT_EQ(s.conv_mode, CONV_TWO_STAGE);
    EXPECT_EQ(s.inter_rate, t.inter_rate);
    EXPECT_EQ(s.stage1.taps, 1);
    EXPECT_EQ(s.stage1.phases, t.inter_rate / std::gcd(t.rate_in, t.inter_rate));
    EXPECT_EQ(s.stage2.taps, t.taps2);
    EXPECT_EQ(s.stage2.phases, 1);
    EXPECT_EQ(s.stage2.step_int, t.step_int2);
    EXPECT_EQ(s.stage2.step_frac, 0);
    // The two-stage read bound, as for the searched intermediate rates.
    EXPECT_EQ(s.in_samples, static_cast<int32_t>(1152.0 * t.rate_in / t.rate_out + t.taps2) + 132);
  }
  // Plans with a searched rate whose table fits keep it.
  EXPECT_EQ(make_converter(48000, 1, 16, 44100, 1).state->inter_rate, 50400);
  EXPECT_EQ(make_converter(44100, 1, 16, 32000, 1).state->inter_rate, 50400);
  EXPECT_EQ(make_converter(44100, 1, 16, 22050, 1).state->inter_rate, 44100);
}

// Interpolation with any number of phases.
TEST(Plan, UpsamplingWithManyPhases) {
  Converter c = make_converter(47999, 2, 16, 48000, 2);
  ASSERT_GT(c.need, 0);
  EXPECT_EQ(c.state->conv_mode, CONV_UPSAMPLE);
  EXPECT_EQ(c.state->stage2.phases, 48000);
  EXPECT_EQ(c.state->stage2.step_frac, 47999);
  Converter d = make_converter(12345, 1, 8, 16000, 1);
  ASSERT_GT(d.need, 0);
  EXPECT_EQ(d.state->stage2.phases, 3200);
}

// Every input rate the front end accepts sets up for every coded rate (the
// rates algor_select 0, 1, 2 and the explicit rates can choose), and asks for
// a bounded read.
TEST(Plan, EveryInputRateSetsUp) {
  const int32_t coded[] = {16000, 22050, 24000, 32000, 44100, 48000};
  auto s = std::make_unique<ConverterState>();
  int32_t failures = 0;
  // Every third rate, and every rate near the ends of the range.
  for (int32_t a = 8000; a <= 48000; a += a < 8100 || a >= 47900 ? 1 : 3) {
    for (int32_t b : coded) {
      // Rotate width and channels; the plan does not depend on them.
      const int32_t bits = (a + b) % 2 == 0 ? 16 : 8;
      const int32_t ch_in = a % 3 == 0 ? 2 : 1;
      const int32_t ch_out = a % 5 == 0 ? 1 : ch_in;
      int32_t passband = 0;
      const int32_t need = rate_converter_init(*s, a, ch_in, bits, b, ch_out, passband);
      const int32_t frame_bytes = ch_in * bits / 8;
      const double bound = (1152.0 * a / b + 49 + 132) * frame_bytes;
      if (need <= 0 || need % frame_bytes != 0 || need > bound ||
          need < 1152.0 * a / b * frame_bytes) {
        if (++failures <= 10) ADD_FAILURE() << a << " -> " << b << ": need " << need;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(Plan, HelperRules) {
  EXPECT_EQ(filter_taps(44100, 44100), 1);
  EXPECT_EQ(filter_taps(22050, 44100), 1);
  EXPECT_EQ(filter_taps(44100, 22050), 25);
  EXPECT_EQ(filter_taps(48000, 44100), 13);
  EXPECT_EQ(filter_taps(48000, 8000), 49);  // 72 limited to 48, made odd
  EXPECT_EQ(common_factor(48000, 44100), 300);
  EXPECT_EQ(common_factor(44100, 32000), 100);
  EXPECT_EQ(common_factor(7, 13), 1);
}

TEST(Plan, Failures) {
  struct Case {
    int32_t rate_in, ch_in, bits, rate_out, ch_out;
  };
  const Case cases[] = {
      {44100, 2, 12, 22050, 2}, {44100, 0, 16, 22050, 1}, {44100, 3, 16, 22050, 2},
      {7999, 1, 16, 16000, 1},  {48001, 1, 16, 44100, 1}, {44100, 1, 16, 4999, 1},
      {44100, 1, 16, 50401, 1},
  };
  for (const Case& t : cases) {
    Converter c = make_converter(t.rate_in, t.ch_in, t.bits, t.rate_out, t.ch_out);
    EXPECT_EQ(c.need, 0) << t.rate_in << " -> " << t.rate_out << " bits " << t.bits << " ch "
                         << t.ch_in;
  }
  // Channel counts out of range are limited, not refused.
  EXPECT_EQ(make_converter(44100, 1, 16, 22050, 2).state->out_bytes, 2304);
  EXPECT_EQ(make_converter(44100, 2, 16, 22050, 0).state->channel_mode, 2);
}

// --------------------------------------------------------------------------
// Filter design.

TEST(Design, DownByTwoRow) {
  Converter c = make_converter(48000, 1, 16, 24000, 1);
  const ConversionStage& st = c.state->stage2;
  ASSERT_EQ(st.taps, 25);
  ASSERT_EQ(st.cosine_terms, 11);
  const double expected[] = {0.0406, 0.3208, 0.4641, 0.3134, 0.0382};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(st.coeffs[10 + i], expected[i], 5e-5) << "tap " << 10 + i;
  EXPECT_NEAR(st.coeffs[0], -0.0114, 5e-5);
  EXPECT_NEAR(st.coeffs[24], -0.0177, 5e-5);
  double sum = 0.0;
  for (int i = 0; i < 25; ++i) sum += st.coeffs[i];
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(Design, EveryRowHasUnitDcGain) {
  Converter c = make_converter(44100, 1, 16, 32000, 1);
  const ConversionStage& st = c.state->stage2;
  for (int32_t r = 0; r < st.phases; ++r) {
    double sum = 0.0;
    for (int32_t i = 0; i < st.taps; ++i) sum += st.coeffs[r * st.taps + i];
    EXPECT_NEAR(sum, 1.0, 1e-6) << "row " << r;
  }
}

TEST(Design, InterpolationWeightsCycle) {
  Converter c = make_converter(11025, 1, 16, 44100, 1);
  const ConversionStage& st = c.state->stage2;
  ASSERT_EQ(st.table_size, 4);
  EXPECT_EQ(st.coeffs[0], 0.0f);
  EXPECT_EQ(st.coeffs[1], 0.25f);
  EXPECT_EQ(st.coeffs[2], 0.5f);
  EXPECT_EQ(st.coeffs[3], 0.75f);
  // A ramp of step 4 is interpolated exactly: output k = k.
  std::vector<uint8_t> in(2 * 600);
  for (int i = 0; i < 600; ++i) {
    const int16_t v = static_cast<int16_t>(4 * i);
    std::memcpy(&in[2 * i], &v, 2);
  }
  std::vector<uint8_t> out(2304);
  const CountPair r = rate_convert(*c.state, in.data(), out.data());
  EXPECT_EQ(consumed_bytes(r), 2u * 288);
  EXPECT_EQ(produced_bytes(r), 2304u);
  for (int k = 0; k < FRAMES; ++k) {
    int16_t v;
    std::memcpy(&v, &out[2 * k], 2);
    ASSERT_EQ(v, k) << "output " << k;
  }
}

// --------------------------------------------------------------------------
// Sample values.

int16_t out_sample(const std::vector<uint8_t>& out, size_t i) {
  return static_cast<int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
}

TEST(Samples, EightBitConversion) {
  Converter c = make_converter(22050, 1, 8, 22050, 1);
  ASSERT_GT(c.need, 0);
  std::vector<uint8_t> in(static_cast<size_t>(c.need), 128);
  in[0] = 128;
  in[1] = 0;
  in[2] = 255;
  std::vector<uint8_t> out(2304);
  EXPECT_EQ(consumed_bytes(rate_convert(*c.state, in.data(), out.data())), 1152u);
  EXPECT_EQ(out_sample(out, 0), 0);
  EXPECT_EQ(out_sample(out, 1), -32768);
  EXPECT_EQ(out_sample(out, 2), 32512);
}

TEST(Samples, DownmixIsTheArithmeticMean) {
  // 16-bit: (L + R) >> 1, rounding towards minus infinity.
  Converter c = make_converter(44100, 2, 16, 44100, 1);
  std::vector<uint8_t> in(static_cast<size_t>(c.need), 0);
  const int16_t frames[3][2] = {{-3, 0}, {32767, 32767}, {-32768, 32767}};
  std::memcpy(in.data(), frames, sizeof(frames));
  std::vector<uint8_t> out(2304);
  EXPECT_EQ(consumed_bytes(rate_convert(*c.state, in.data(), out.data())), 4608u);
  EXPECT_EQ(out_sample(out, 0), -2);
  EXPECT_EQ(out_sample(out, 1), 32767);
  EXPECT_EQ(out_sample(out, 2), -1);
  // 8-bit: (uL + uR - 256) * 128.
  Converter d = make_converter(44100, 2, 8, 44100, 1);
  std::vector<uint8_t> in8(static_cast<size_t>(d.need), 128);
  in8[0] = 0;
  in8[1] = 1;
  in8[2] = 255;
  in8[3] = 255;
  EXPECT_EQ(consumed_bytes(rate_convert(*d.state, in8.data(), out.data())), 2304u);
  EXPECT_EQ(out_sample(out, 0), -32640);
  EXPECT_EQ(out_sample(out, 1), 32512);
}

TEST(Samples, DoublingMidpoints) {
  Converter c = make_converter(11025, 2, 16, 22050, 1);  // downmix and double
  std::vector<uint8_t> in(static_cast<size_t>(c.need), 0);
  const int16_t frames[2][2] = {{3, 0}, {2, 0}};  // sums 3 and 2
  std::memcpy(in.data(), frames, sizeof(frames));
  std::vector<uint8_t> out(2304);
  EXPECT_EQ(consumed_bytes(rate_convert(*c.state, in.data(), out.data())), 2304u);
  EXPECT_EQ(out_sample(out, 0), 1);  // 3 >> 1
  EXPECT_EQ(out_sample(out, 1), 1);  // (3 + 2) >> 2
  EXPECT_EQ(out_sample(out, 2), 1);  // 2 >> 1
  EXPECT_EQ(out_sample(out, 3), 0);  // (2 + 0) >> 2
}

TEST(Samples, FirClipsSymmetrically) {
  // Samples of full scale with the signs of the taps drive the sum beyond
  // full scale: +40000-ish becomes 32767, the negative case -32767.
  for (int sign : {1, -1}) {
    Converter c = make_converter(44100, 1, 16, 22050, 1);
    const ConversionStage& st = c.state->stage2;
    std::vector<uint8_t> in(static_cast<size_t>(c.need), 0);
    double expected_sum = 0.0;
    for (int32_t k = 0; k < st.taps; ++k) {
      const int16_t v = static_cast<int16_t>(sign * (st.coeffs[k] >= 0 ? 32767 : -32767));
      std::memcpy(&in[2 * k], &v, 2);
      expected_sum += st.coeffs[k] * v;
    }
    ASSERT_GT(std::abs(expected_sum), 33000.0);
    std::vector<uint8_t> out(2304);
    rate_convert(*c.state, in.data(), out.data());
    EXPECT_EQ(out_sample(out, 0), sign * 32767);
  }
}

// --------------------------------------------------------------------------
// Kernels against a direct reference over many calls. The reference places
// every output by exact rational positions (output j of a stage from `in` to
// `out` reads input floor(j * in / out) with row j mod L), so it also checks
// that the integer accumulators never drift. The kernel gets exactly `need`
// bytes followed by a poison pattern, so any read beyond `need` shows up as a
// mismatch.

struct Signal {
  std::vector<uint8_t> bytes;
  int32_t frame_bytes = 0;
  int32_t bits = 16;
  int32_t channels = 1;
  int32_t value(int64_t frame, int32_t ch) const {
    const uint8_t* p = bytes.data() + frame * frame_bytes + ch * (bits / 8);
    if (bits == 16) return static_cast<int16_t>(p[0] | (p[1] << 8));
    return (p[0] - 128) * 256;
  }
  // Output channel `ch` given the output channel count.
  int32_t sample(int64_t frame, int32_t ch, int32_t ch_out) const {
    if (channels == 2 && ch_out == 1) return (value(frame, 0) + value(frame, 1)) >> 1;
    return value(frame, ch);
  }
};

// Interpolation weight of output j of a stage from `in` to `out`: its exact
// fractional input position (j x in mod out) / out, which is a whole number of
// 1/L, divided in single precision.
float exact_weight(int64_t j, int64_t in, int64_t out) {
  const int64_t phases = out / std::gcd(in, out);
  const int64_t d = (j * in % out) * phases / out;
  return static_cast<float>(d) / static_cast<float>(phases);
}

int32_t reference_fir(const float* c, int32_t taps, const std::function<double(int32_t)>& x) {
  double sum = 0.0;
  for (int32_t k = 0; k < taps; ++k) sum += static_cast<double>(c[k]) * x(k);
  float f = static_cast<float>(sum);
  f = std::fmin(32767.0f, std::fmax(-32767.0f, f));
  return static_cast<int32_t>(f);
}

struct KernelCase {
  int32_t rate_in, rate_out, bits, ch_in, ch_out, calls;
};

void PrintTo(const KernelCase& t, std::ostream* os) {
  *os << t.rate_in << " Hz " << t.bits << "-bit " << t.ch_in << " ch -> " << t.rate_out << " Hz "
      << t.ch_out << " ch, " << t.calls << " calls";
}

void run_against_reference(const KernelCase& t, uint32_t seed) {
  SCOPED_TRACE(::testing::Message() << t.rate_in << " -> " << t.rate_out << " bits " << t.bits
                                    << " " << t.ch_in << "->" << t.ch_out << " seed " << seed);
  Converter c = make_converter(t.rate_in, t.ch_in, t.bits, t.rate_out, t.ch_out);
  ASSERT_GT(c.need, 0) << "conversion refused";
  ConverterState& s = *c.state;
  const ConversionStage st2 = s.stage2;
  const int64_t a = t.rate_in;
  const int64_t b = t.rate_out;
  const int64_t m = s.inter_rate;

  Signal sig;
  sig.bits = t.bits;
  sig.channels = t.ch_in;
  sig.frame_bytes = t.ch_in * t.bits / 8;
  const int64_t total_frames = int64_t{t.calls + 2} * FRAMES * a / b + 4096;
  sig.bytes.resize(static_cast<size_t>(total_frames * sig.frame_bytes));
  std::mt19937 rng(seed);
  for (uint8_t& byte : sig.bytes) byte = static_cast<uint8_t>(rng());

  std::vector<uint8_t> window(static_cast<size_t>(c.need) + 256);
  std::vector<uint8_t> out(2304 * 2);
  int64_t consumed_frames = 0;
  int64_t produced_inter = 0;  // two-stage: intermediate samples made so far
  for (int32_t call = 0; call < t.calls; ++call) {
    std::memcpy(window.data(), sig.bytes.data() + consumed_frames * sig.frame_bytes,
                static_cast<size_t>(c.need));
    for (size_t i = static_cast<size_t>(c.need); i < window.size(); ++i) {
      window[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
    }
    const CountPair r = rate_convert(s, window.data(), out.data());
    ASSERT_EQ(produced_bytes(r), static_cast<uint32_t>(2304 * t.ch_out));
    ASSERT_LE(consumed_bytes(r), static_cast<uint32_t>(c.need));

    for (int32_t i = 0; i < FRAMES; ++i) {
      const int64_t j = int64_t{call} * FRAMES + i;  // global output index
      for (int32_t ch = 0; ch < t.ch_out; ++ch) {
        int32_t expected = 0;
        auto x = [&](int64_t frame) { return sig.sample(frame, ch, t.ch_out); };
        switch (s.conv_mode) {
          case CONV_COPY:
            expected = x(j);
            break;
          case CONV_DOUBLE: {
            const auto sum = [&](int64_t f) {
              return t.ch_in == 2 && t.ch_out == 1 ? sig.value(f, 0) + sig.value(f, 1)
                                                   : sig.value(f, ch);
            };
            const int32_t shift = t.ch_in == 2 && t.ch_out == 1 ? 1 : 0;
            expected =
                j % 2 == 0 ? sum(j / 2) >> shift : (sum(j / 2) + sum(j / 2 + 1)) >> (shift + 1);
            break;
          }
          case CONV_UPSAMPLE: {
            const int64_t p = j * a / b;
            const float w = exact_weight(j, a, b);
            expected = static_cast<int32_t>(static_cast<float>(x(p)) +
                                            static_cast<float>(x(p + 1) - x(p)) * w);
            break;
          }
          case CONV_FIR: {
            const int64_t p = j * a / b;
            const float* cf = st2.coeffs.data() + (j % st2.phases) * st2.taps;
            expected = reference_fir(cf, st2.taps, [&](int32_t k) { return double(x(p + k)); });
            break;
          }
          case CONV_TWO_STAGE: {
            auto inter = [&](int64_t q) {
              const int64_t p = q * a / m;
              const float w = exact_weight(q, a, m);
              return static_cast<float>(x(p)) + static_cast<float>(x(p + 1) - x(p)) * w;
            };
            const int64_t q0 = j * m / b;
            const float* cf = st2.coeffs.data() + (j % st2.phases) * st2.taps;
            expected =
                reference_fir(cf, st2.taps, [&](int32_t k) { return double(inter(q0 + k)); });
            break;
          }
        }
        const int32_t got = out_sample(out, static_cast<size_t>(i * t.ch_out + ch));
        if (got != expected) {
          FAIL() << "call " << call << " output " << i << " channel " << ch << ": " << got
                 << " expected " << expected;
        }
      }
    }
    // Consumption at the exact ratio.
    const int64_t outputs = int64_t{call + 1} * FRAMES;
    int64_t expected_consumed = 0;
    if (s.conv_mode == CONV_TWO_STAGE) {
      const int64_t needed = (outputs - 1) * m / b + st2.taps;  // intermediates read so far
      while (produced_inter < needed) produced_inter += REFILL_SAMPLES;
      expected_consumed = produced_inter * a / m;
    } else {
      expected_consumed = outputs * a / b;
    }
    consumed_frames += consumed_bytes(r) / sig.frame_bytes;
    ASSERT_EQ(consumed_bytes(r) % sig.frame_bytes, 0u);
    ASSERT_EQ(consumed_frames, expected_consumed) << "call " << call;
  }
  // No drift: the total stays within a bounded lag of the exact ratio.
  const double exact = double(t.calls) * FRAMES * a / b;
  EXPECT_LE(std::abs(double(consumed_frames) - exact), REFILL_SAMPLES + st2.taps + 2.0);
}

class KernelTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelTest, MatchesReference) { run_against_reference(GetParam(), 20240601u); }

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelTest,
    ::testing::Values(
        // Every conversion mode in every width and channel mode.
        KernelCase{22050, 22050, 8, 1, 1, 3}, KernelCase{22050, 22050, 8, 2, 2, 3},
        KernelCase{22050, 22050, 8, 2, 1, 3}, KernelCase{44100, 44100, 16, 2, 1, 3},
        KernelCase{44100, 44100, 16, 2, 2, 3}, KernelCase{44100, 44100, 16, 1, 1, 3},
        KernelCase{11025, 22050, 16, 1, 1, 4}, KernelCase{11025, 22050, 16, 2, 2, 4},
        KernelCase{12000, 24000, 16, 2, 1, 4}, KernelCase{8000, 16000, 8, 1, 1, 4},
        KernelCase{8000, 16000, 8, 2, 2, 4}, KernelCase{8000, 16000, 8, 2, 1, 4},
        KernelCase{11025, 44100, 16, 1, 1, 6}, KernelCase{8000, 44100, 16, 2, 2, 60},
        KernelCase{8000, 44100, 8, 2, 1, 60}, KernelCase{11000, 16000, 8, 1, 1, 20},
        KernelCase{40000, 44100, 16, 1, 1, 30}, KernelCase{37800, 48000, 8, 2, 2, 30},
        KernelCase{44100, 22050, 16, 2, 2, 6}, KernelCase{44100, 22050, 8, 1, 1, 6},
        KernelCase{48000, 32000, 16, 2, 1, 6}, KernelCase{48000, 24000, 8, 2, 2, 6},
        KernelCase{32000, 16000, 16, 1, 1, 6}, KernelCase{48000, 16000, 8, 2, 1, 6},
        KernelCase{48000, 44100, 16, 2, 2, 25}, KernelCase{48000, 44100, 8, 1, 1, 25},
        KernelCase{44100, 32000, 16, 2, 1, 25}, KernelCase{44100, 32000, 8, 2, 2, 25},
        KernelCase{44100, 16000, 16, 1, 1, 20}, KernelCase{44100, 24000, 16, 2, 2, 20},
        KernelCase{32000, 22050, 16, 1, 1, 20}, KernelCase{24000, 22050, 16, 1, 1, 20},
        KernelCase{47250, 44100, 16, 1, 1, 20}, KernelCase{37800, 32000, 16, 1, 1, 20},
        // Interpolation with more phases than a table holds (weights made on
        // the fly), over a whole cycle of 48000 phases.
        KernelCase{47999, 48000, 16, 1, 1, 45}, KernelCase{47999, 48000, 8, 2, 2, 45},
        KernelCase{12345, 16000, 16, 2, 1, 30}, KernelCase{12345, 44100, 8, 1, 1, 30},
        // Two stages through a multiple of the output rate.
        KernelCase{47999, 24000, 16, 2, 2, 25}, KernelCase{47999, 24000, 8, 2, 1, 25},
        KernelCase{44101, 44100, 16, 1, 1, 25}, KernelCase{44101, 44100, 8, 2, 2, 25},
        KernelCase{48000, 44099, 16, 1, 1, 25}, KernelCase{47999, 16000, 8, 2, 2, 25}));

// Every input rate a WAV may have against every coded rate: the kernels never
// read beyond `need` (poison check) and consume at the exact ratio.
TEST(KernelSweep, ManyRatePairs) {
  const int32_t inputs[] = {8000,  11000, 11025, 12000, 12345, 16000, 22050, 24000,
                            32000, 37800, 40000, 44100, 44101, 47999, 48000};
  const int32_t outputs[] = {16000, 22050, 24000, 32000, 44100, 48000};
  int32_t index = 0;
  for (int32_t in : inputs) {
    for (int32_t out : outputs) {
      // Rotate through widths and channel modes; mono keeps the sweep fast.
      const int32_t bits = index % 2 == 0 ? 16 : 8;
      const int32_t ch_in = index % 3 == 0 ? 2 : 1;
      ++index;
      Converter c = make_converter(in, ch_in, bits, out, 1);
      if (c.need == 0) continue;
      const int32_t calls = c.state->conv_mode == CONV_UPSAMPLE ? 50 : 12;
      run_against_reference(KernelCase{in, out, bits, ch_in, 1, calls}, 7u + index);
      if (HasFatalFailure()) return;
    }
  }
}

// --------------------------------------------------------------------------
// A converted 1 kHz sine is still a 1 kHz sine at the output rate.

TEST(Spectrum, SineKeepsItsFrequency) {
  struct Case {
    int32_t rate_in, rate_out;
  };
  const Case cases[] = {{44100, 22050}, {48000, 44100}, {11025, 22050},
                        {8000, 44100},  {44100, 32000}, {48000, 16000}};
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.rate_in << " -> " << t.rate_out);
    Converter c = make_converter(t.rate_in, 1, 16, t.rate_out, 1);
    ASSERT_GT(c.need, 0);
    const int32_t calls = 4;
    const size_t in_frames =
        static_cast<size_t>(calls + 1) * FRAMES * t.rate_in / t.rate_out + 4096;
    std::vector<uint8_t> in(in_frames * 2);
    for (size_t i = 0; i < in_frames; ++i) {
      const int16_t v = static_cast<int16_t>(
          std::lround(16000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / t.rate_in)));
      std::memcpy(&in[2 * i], &v, 2);
    }
    std::vector<double> y;
    std::vector<uint8_t> out(2304);
    size_t pos = 0;
    for (int32_t call = 0; call < calls; ++call) {
      const CountPair r = rate_convert(*c.state, in.data() + pos, out.data());
      pos += consumed_bytes(r);
      for (int i = 0; i < FRAMES; ++i) y.push_back(out_sample(out, static_cast<size_t>(i)));
    }
    // Skip the first call (filter start-up), analyse 2048 samples with a Hann window.
    const size_t n = 2048;
    int best_bin = 0;
    double best_power = 0.0;
    double total_power = 0.0;
    for (size_t k = 1; k < n / 2; ++k) {
      std::complex<double> acc = 0.0;
      for (size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
        acc += hann * y[FRAMES + i] *
               std::polar(1.0, -2.0 * std::numbers::pi * double(k) * double(i) / double(n));
      }
      const double p = std::norm(acc);
      total_power += p;
      if (p > best_power) {
        best_power = p;
        best_bin = static_cast<int>(k);
      }
    }
    const double bin_hz = double(t.rate_out) / double(n);
    EXPECT_NEAR(best_bin * bin_hz, 1000.0, bin_hz);
    // Almost all power sits in the main lobe (peak bin and its neighbours).
    EXPECT_GT(best_power / total_power, 0.3);
    // Passband gain about 1: the peak amplitude of the sine stays near 16000.
    double peak = 0.0;
    for (size_t i = FRAMES; i < y.size(); ++i) peak = std::max(peak, std::abs(y[i]));
    EXPECT_NEAR(peak, 16000.0, 16000.0 * 0.03);
  }
}

}  // namespace
}  // namespace velqa::input
