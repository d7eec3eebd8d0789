// Encoder interface: coded rate choice, conversion decision, failures, need.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <vector>

#include "encoder/coded_rate.h"
#include "encoder/encoder_state.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

// Expected coded rates for one input rate; algor0, algor1 and algor2 are the results for
// algor_select 0, 1 and 2.
struct RateCase {
  int32_t rate, algor0, algor1, algor2;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RateCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RateCase& t, std::ostream* os) {
  *os << t.rate << " Hz -> " << t.algor0 << " / " << t.algor1 << " / " << t.algor2
      << " Hz (algor_select 0 / 1 / 2)";
}

class RateChoiceTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateChoiceTest, ByAlgorSelect) {
  const RateCase& t = GetParam();
  EXPECT_EQ(encoder::choose_coded_rate(t.rate, 0), t.algor0);
  EXPECT_EQ(encoder::choose_coded_rate(t.rate, -5), t.algor0);  // negative counts as 0
  EXPECT_EQ(encoder::choose_coded_rate(t.rate, 1), t.algor1);
  EXPECT_EQ(encoder::choose_coded_rate(t.rate, 2), t.algor2);
}

// An input whose exact double or quadruple is a coded rate gets that multiple, even when another
// rate is nearer: 12000 goes to 24000, not to 16000. With no such multiple the nearest rate of the
// permitted set is expected: 40000 is 4100 away from 44100 but 8000 away from 32000.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateChoiceTest,
    ::testing::Values(RateCase{8000, 16000, 32000, 16000}, RateCase{11025, 22050, 44100, 22050},
                      RateCase{12000, 24000, 48000, 24000}, RateCase{16000, 16000, 32000, 16000},
                      RateCase{22050, 22050, 44100, 22050}, RateCase{24000, 24000, 48000, 24000},
                      RateCase{32000, 32000, 32000, 16000}, RateCase{44100, 44100, 44100, 22050},
                      RateCase{48000, 48000, 48000, 24000}, RateCase{11000, 16000, 32000, 16000},
                      RateCase{40000, 44100, 44100, 24000}));

TEST(RateChoice, ExplicitRatesAndTies) {
  for (int32_t rate : encoder::CODED_RATES) {
    EXPECT_EQ(encoder::choose_coded_rate(8000, rate), rate);
  }
  // An explicit rate has to match a coded rate exactly. 44000 is not rounded to 44100; the result
  // 0 means refusal.
  EXPECT_EQ(encoder::choose_coded_rate(8000, 44000), 0);
  EXPECT_EQ(encoder::choose_coded_rate(44100, 3), 0);  // 3 is taken as a rate in Hz
  // Halfway between 44100 and 48000: the earlier element wins.
  EXPECT_EQ(encoder::nearest_rate(encoder::MPEG1_RATES, 46050), 44100);
  // 46051 is 1951 above 44100 and 1949 below 48000, so one Hz past the midpoint is enough to
  // change the choice.
  EXPECT_EQ(encoder::nearest_rate(encoder::ALL_CODED_RATES, 46051), 48000);
}

TEST(RateChoice, UpsamplingPassbandSubbands) {
  // An 11025 Hz input coded at 22050 Hz passes 4961 Hz: 14 subbands.
  EXPECT_EQ(encoder::passband_subbands(4961, 22050), 14);
  // A subband is rate / 64 wide, 689 Hz here, so 21600 Hz would reach past 31 subbands; the result
  // stops at 30. In the case above, 4961 / 344.5 is 14.4, which gives 14.
  EXPECT_EQ(encoder::passband_subbands(21600, 44100), 30);  // capped
}

// Fields not set here keep their EncodeConfig defaults. Mode 3 is mono; modes 0 to 2 take two
// input channels.
EncodeConfig config_for(int32_t rate, int32_t mode, int32_t layer) {
  EncodeConfig c;
  c.sample_rate = rate;
  c.mode = mode;
  c.layer = layer;
  return c;
}

TEST(EncoderInit, Failures) {
  Encoder enc;
  EXPECT_EQ(encoder_init(enc, config_for(3999, 1, 2), 0, 0, 0), 0);
  EXPECT_EQ(encoder_init(enc, config_for(48001, 1, 2), 0, 0, 0), 0);
  EXPECT_EQ(encoder_init(enc, config_for(8000, 1, 2), 0, 44000, 0), 0);
  // No rate below 8000 Hz has a conversion plan.
  EXPECT_EQ(encoder_init(enc, config_for(7000, 3, 2), 0, 0, 0), 0);
  // Without a stream a call does nothing.
  std::vector<uint8_t> in(4608), out(FRAME_OUTPUT_ROOM);
  // The input and output would be large enough for a 16-bit stereo call, so the zero pair comes
  // from the refused set-up and not from the buffer sizes.
  EXPECT_EQ(encoder_frame(enc, in, out), make_count_pair(0, 0));
}

TEST(EncoderInit, ConversionDecisionAndLayerCopy) {
  struct Case {
    int32_t rate, mode, width_flag, algor, downmix;
    bool converting;
  };
  // The first two rows keep rate, width and channel count and need no converter. Each later row
  // changes at least one of them: 8-bit input, downmix, a higher coded rate, or half the rate
  // through algor_select 2.
  const Case cases[] = {
      {44100, 1, 0, 0, 0, false}, {44100, 3, 0, 0, 0, false}, {44100, 1, 1, 0, 0, true},
      {44100, 1, 0, 0, 1, true},  {11025, 1, 0, 0, 0, true},  {8000, 1, 0, 44100, 0, true},
      {44100, 0, 0, 2, 0, true},
  };
  for (const Case& t : cases) {
    Encoder enc;
    encoder_init(enc, config_for(t.rate, t.mode, 2), t.width_flag, t.algor, t.downmix);
    const EncoderState& s = *EncoderAccess::state(enc);
    EXPECT_EQ(s.converting, t.converting) << t.rate << " mode " << t.mode;
    if (t.converting) {
      EXPECT_GT(s.converter.in_samples, 0);
    }
  }
}

// The remaining cases need a working Layer set-up.
int32_t init_or_skip(Encoder& enc, const EncodeConfig& c, int32_t width_flag, int32_t algor,
                     int32_t downmix) {
  // Passes the need, or 0 for a refusal, straight back. Callers hand it to SKIP_WITHOUT_LAYER,
  // which ends the test on 0.
  return encoder_init(enc, c, width_flag, algor, downmix);
}

// Every Layer sets up these streams: a refused one is a failure, not a skip.
#define SKIP_WITHOUT_LAYER(need) ASSERT_NE((need), 0) << "the Layer set-up refused the stream"

TEST(EncoderInit, NeedWithoutConversion) {
  for (int32_t layer : {1, 2, 3}) {
    SCOPED_TRACE(layer);
    Encoder enc;
    const int32_t stereo = init_or_skip(enc, config_for(44100, 1, layer), 0, 0, 0);
    SKIP_WITHOUT_LAYER(stereo);
    // 1152 samples of 2 channels and 2 bytes make 4608. The figure is the same for Layer I,
    // although its frames hold only 384 samples, so one call there covers three frames' worth of
    // input.
    EXPECT_EQ(stereo, 4608);
    std::vector<uint8_t> in(4608), out(FRAME_OUTPUT_ROOM);
    EXPECT_EQ(consumed_bytes(encoder_frame(enc, in, out)), 4608u);
    const int32_t mono = init_or_skip(enc, config_for(44100, 3, layer), 0, 0, 0);
    EXPECT_EQ(mono, 2304);
    // The buffer still holds 4608 bytes, but a mono call takes only its own need of 2304 and
    // leaves the rest to the caller.
    EXPECT_EQ(consumed_bytes(encoder_frame(enc, in, out)), 2304u);
  }
}

TEST(EncoderInit, EffectiveLayerAndDownmix) {
  // Layer values outside 1 to 3 are not refused; the effective configuration reports Layer III for
  // them.
  for (int32_t layer : {0, 7}) {
    Encoder enc;
    SKIP_WITHOUT_LAYER(init_or_skip(enc, config_for(44100, 1, layer), 0, 0, 0));
    EncodeConfig eff;
    encoder_query_config(enc, eff);
    EXPECT_EQ(eff.layer, 3);
    EXPECT_EQ(eff.sample_rate, 44100);
  }
  Encoder enc;
  const int32_t need = init_or_skip(enc, config_for(44100, 1, 2), 0, 0, 1);
  SKIP_WITHOUT_LAYER(need);
  // The need counts input bytes before the downmix: 2 channels of 2 bytes per sample, although the
  // coded stream is mono.
  EXPECT_EQ(need, EncoderAccess::state(enc)->converter.in_samples * 4);
  EncodeConfig eff;
  encoder_query_config(enc, eff);
  EXPECT_EQ(eff.mode, 3);
}

TEST(EncoderInit, UpsamplingLimitsSubbands) {
  Encoder enc;
  const int32_t need = init_or_skip(enc, config_for(11025, 3, 2), 0, 0, 0);
  SKIP_WITHOUT_LAYER(need);
  // 1152 samples at twice the rate correspond to 576 input samples; the need is one sample more.
  EXPECT_EQ(need, 1154);  // 577 16-bit samples
  EncodeConfig eff;
  encoder_query_config(enc, eff);
  EXPECT_EQ(eff.sample_rate, 22050);
  // The bound is the 14 subbands that the 4961 Hz passband gives at 22050 Hz. Fewer are accepted
  // too.
  EXPECT_LE(eff.max_subbands, 14);
}

TEST(EncoderInit, EightBitAtACodedRateStillConverts) {
  Encoder enc;
  const int32_t need = init_or_skip(enc, config_for(44100, 3, 2), 1, 0, 0);
  SKIP_WITHOUT_LAYER(need);
  EXPECT_TRUE(EncoderAccess::state(enc)->converting);
  EXPECT_EQ(need, 1153);
  // 128 is the midpoint of unsigned 8-bit samples, so this input is silence.
  std::vector<uint8_t> in(static_cast<size_t>(need), 128), out(FRAME_OUTPUT_ROOM);
  // The call consumes one byte less than it needs to see. A caller has to advance by the consumed
  // count, not by the need, and offer the last byte again.
  EXPECT_EQ(consumed_bytes(encoder_frame(enc, in, out)), 1152u);
}

TEST(EncoderInit, SecondInitStartsAFreshStream) {
  // The same input coded twice, with an unrelated stream in between, gives the
  // same bytes.
  std::vector<uint8_t> in(4608);
  for (size_t i = 0; i < in.size(); i += 2) {
    // A sawtooth: the first samples are -10000, -9806, -9612. The subtraction is done in size_t
    // and wraps below zero; the cast to int16_t brings back the negative value.
    const int16_t v = static_cast<int16_t>((i * 97) % 20000 - 10000);
    std::memcpy(&in[i], &v, 2);
  }
  // Feeds the same block eight times and gathers the produced bytes. There is no flush, so the
  // comparison covers only what these calls put out.
  auto run = [&](Encoder& enc) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
    for (int call = 0; call < 8; ++call) {
      const CountPair r = encoder_frame(enc, in, out);
      all.insert(all.end(), out.begin(), out.begin() + produced_bytes(r));
    }
    return all;
  };
  Encoder enc;
  SKIP_WITHOUT_LAYER(init_or_skip(enc, config_for(44100, 1, 2), 0, 0, 0));
  const std::vector<uint8_t> first = run(enc);
  // Two empty streams would also compare equal, so the first run must have produced something.
  ASSERT_FALSE(first.empty());
  // The stream in between differs in Layer, rate, channel count and sample width, and its 8-bit
  // input goes through the converter, so state left over from any of these would show up in the
  // second run.
  ASSERT_GT(init_or_skip(enc, config_for(32000, 3, 1), 1, 0, 0), 0);
  run(enc);
  ASSERT_EQ(init_or_skip(enc, config_for(44100, 1, 2), 0, 0, 0), 4608);
  EXPECT_EQ(run(enc), first);
}

TEST(EncoderInit, InfoStringFromStreamParams) {
  Encoder enc;
  EncodeConfig c = config_for(44100, 1, 2);
  c.bitrate = 96;
  c.nsbstereo = 8;
  SKIP_WITHOUT_LAYER(init_or_skip(enc, c, 0, 0, 0));
  std::array<char, INFO_STRING_ROOM> text{};
  encoder_info_string(enc, text);
  // The configured bitrate of 96 appears as 192Kb for two channels, so the setting counts per
  // channel. The trailing space belongs to the expected text.
  EXPECT_STREQ(text.data(), "Layer II   JOINT   44100Hz   192Kb   8 stereo bands ");
}

}  // namespace
}  // namespace velqa
