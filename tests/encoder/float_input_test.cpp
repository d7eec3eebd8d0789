// Float input (encoder_init_float) and the float converter: float samples
// holding 16-bit values code to the 16-bit stream; clipping and NaN; float
// and quality-coder conversions keep level, alignment and every sample,
// within the input they promise to need.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "encoder/coded_rate.h"
#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

// Every call, then the flush: the whole stream of `input`.
std::vector<uint8_t> whole_stream(Encoder& e, int32_t need, const std::vector<uint8_t>& input) {
  size_t taken = 0;
  std::vector<uint8_t> stream = test::encode_blocks(e, need, input, &taken);
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  const std::span<const uint8_t> rest(input.data() + taken, input.size() - taken);
  for (int guard = 0; guard < 10000; ++guard) {
    const uint32_t n = encoder_flush(e, rest, out);
    if (n == 0) break;
    stream.insert(stream.end(), out.begin(), out.begin() + n);
  }
  return stream;
}

std::vector<uint8_t> float_bytes(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// A test signal of 16-bit values: two tones and a little noise, so that
// every coder decision has something to do.
std::vector<int16_t> music_like(int rate, size_t frames, int channels) {
  std::vector<int16_t> pcm;
  uint32_t x = 1;
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    for (int c = 0; c < channels; ++c) {
      x = x * 1664525u + 1013904223u;
      const double v = 9000.0 * std::sin(2 * std::numbers::pi * (440.0 + 110.0 * c) * t) +
                       3000.0 * std::sin(2 * std::numbers::pi * 3150.0 * t) +
                       double(int32_t(x >> 16) - 32768) / 64.0;
      pcm.push_back(static_cast<int16_t>(std::lround(v)));
    }
  }
  return pcm;
}

EncodeConfig config_for(int rate, int channels, int layer, int quality) {
  EncodeConfig c;
  c.sample_rate = rate;
  c.mode = channels == 1 ? 3 : 1;
  c.layer = layer;
  c.quality = quality;
  return c;
}

TEST(FloatInput, SixteenBitValuesGiveTheSixteenBitStream) {
  struct Case {
    int rate, channels, layer, quality;
  };
  const std::vector<Case> cases = {
      {44100, 2, 3, 0}, {44100, 1, 3, 0}, {44100, 2, 3, 1}, {22050, 2, 3, 1}, {48000, 2, 2, 0},
      {48000, 1, 2, 1}, {32000, 2, 1, 0}, {32000, 2, 1, 1}, {16000, 1, 3, 0},
  };
  for (const Case& t : cases) {
    const std::string name = std::to_string(t.rate) + " Hz, " + std::to_string(t.channels) +
                             " ch, Layer " + std::to_string(t.layer) +
                             (t.quality ? ", quality" : "");
    const std::vector<int16_t> pcm = music_like(t.rate, 20 * 1152 + 333, t.channels);
    std::vector<float> floats;
    for (const int16_t s : pcm) floats.push_back(float(s) / 32768.0f);
    const EncodeConfig c = config_for(t.rate, t.channels, t.layer, t.quality);
    Encoder ints;
    const int32_t int_need = encoder_init(ints, c, 0, 0, 0);
    Encoder flts;
    const int32_t float_need = encoder_init_float(flts, c, 0, 0);
    ASSERT_GT(int_need, 0) << name;
    EXPECT_EQ(float_need, 2 * int_need) << name;
    const std::vector<uint8_t> a = whole_stream(ints, int_need, test::pcm_bytes(pcm));
    const std::vector<uint8_t> b = whole_stream(flts, float_need, float_bytes(floats));
    ASSERT_FALSE(a.empty()) << name;
    EXPECT_EQ(a, b) << name;
  }
}

// Beyond full scale is full scale; NaN is silence.
TEST(FloatInput, ClipsBeyondFullScaleAndReadsNanAsZero) {
  const int rate = 44100;
  std::vector<float> wild;
  std::vector<float> tame;
  for (size_t i = 0; i < 12 * 1152; ++i) {
    const float v = 1.8f * std::sin(float(i) * 0.05f);
    float w = v;
    if (i % 97 == 5) w = std::numeric_limits<float>::quiet_NaN();
    if (i % 89 == 7) w = std::numeric_limits<float>::infinity();
    wild.push_back(w);
    tame.push_back(std::isnan(w) ? 0.0f : std::fmax(-1.0f, std::fmin(1.0f, w)));
  }
  for (const int quality : {0, 1}) {
    const EncodeConfig c = config_for(rate, 1, 3, quality);
    Encoder a;
    const int32_t need = encoder_init_float(a, c, 0, 0);
    Encoder b;
    ASSERT_EQ(encoder_init_float(b, c, 0, 0), need);
    const std::vector<uint8_t> wild_stream = whole_stream(a, need, float_bytes(wild));
    EXPECT_FALSE(wild_stream.empty());
    EXPECT_EQ(wild_stream, whole_stream(b, need, float_bytes(tame))) << quality;
  }
}

struct Decoded {
  std::vector<double> left;
  long rate = 0;
  int channels = 0;
};

Decoded decode(const std::vector<uint8_t>& stream) {
  const test::DecodedStream d = test::decode_mpeg(stream);
  EXPECT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.errors, 0);
  Decoded out{{}, d.rate, d.channels};
  for (size_t i = 0; i < d.samples_per_channel(); ++i)
    out.left.push_back(d.pcm[i * size_t(d.channels)] / 32768.0);
  return out;
}

// Level of `freq` in x[from, from + n) by correlation, as an amplitude.
double tone_amplitude(const std::vector<double>& x, size_t from, size_t n, double freq,
                      double rate) {
  double re = 0.0;
  double im = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * std::numbers::pi * freq * double(from + i) / rate;
    re += x[from + i] * std::cos(phase);
    im += x[from + i] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / double(n);
}

// Conversions through the float converter: a tone keeps its level, the
// decoded stream lags the input by exactly the Layer's decoded delay (the
// resampler is aligned), and every sample is there: the last input sample's
// place is inside the decoded output.
TEST(FloatInput, ConversionsKeepLevelAlignmentAndLength) {
  struct Case {
    int rate, coded_rate, channels, downmix, layer, quality;
    bool float_input;
  };
  const std::vector<Case> cases = {
      {44100, 22050, 2, 0, 3, 1, false}, {48000, 24000, 2, 0, 3, 1, false},
      {44100, 16000, 1, 0, 3, 1, false}, {48000, 16000, 2, 0, 2, 1, false},
      {22050, 44100, 1, 0, 3, 1, false}, {8000, 48000, 1, 0, 2, 1, false},
      {44100, 32000, 2, 0, 1, 1, false}, {44100, 22050, 2, 0, 3, 0, true},
      {48000, 44100, 2, 0, 3, 0, true},  {44100, 44100, 2, 1, 3, 0, true},
      {44100, 22050, 2, 1, 3, 1, true},
  };
  for (const Case& t : cases) {
    const std::string name = std::to_string(t.rate) + " -> " + std::to_string(t.coded_rate) +
                             (t.float_input ? ", float" : ", 16-bit") +
                             (t.downmix ? ", downmix" : "") + ", Layer " + std::to_string(t.layer) +
                             (t.quality ? ", quality" : "");
    const size_t frames = size_t(t.rate) * 3 + 777;
    // A 1 kHz tone at half scale, and a click at a known place to find the lag.
    const size_t click = size_t(t.rate);
    std::vector<float> x(frames * size_t(t.channels));
    for (size_t i = 0; i < frames; ++i) {
      const double v = i < click - size_t(t.rate) / 10 || i > click + size_t(t.rate) / 10
                           ? 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / t.rate)
                           : 0.0;
      for (int c = 0; c < t.channels; ++c) x[i * size_t(t.channels) + size_t(c)] = float(v);
    }
    for (int c = 0; c < t.channels; ++c) x[click * size_t(t.channels) + size_t(c)] = 0.9f;
    std::vector<uint8_t> bytes;
    if (t.float_input) {
      bytes = float_bytes(x);
    } else {
      std::vector<int16_t> pcm;
      for (const float v : x) pcm.push_back(static_cast<int16_t>(std::lround(v * 32767.0)));
      bytes = test::pcm_bytes(pcm);
    }
    EncodeConfig c = config_for(t.rate, t.channels, t.layer, t.quality);
    Encoder e;
    const int32_t need = t.float_input ? encoder_init_float(e, c, t.coded_rate, t.downmix)
                                       : encoder_init(e, c, 0, t.coded_rate, t.downmix);
    ASSERT_GT(need, 0) << name << ": " << status_string(encoder_status(e));
    const Decoded d = decode(whole_stream(e, need, bytes));
    ASSERT_EQ(d.rate, t.coded_rate) << name;
    EXPECT_EQ(d.channels, t.downmix ? 1 : t.channels) << name;

    const int32_t delay = t.layer == 3 ? LAYER3_DECODED_DELAY : LAYER12_DECODED_DELAY;
    const double ratio = double(t.coded_rate) / t.rate;
    // Every input sample reaches the decoded output.
    EXPECT_GE(double(d.left.size()), double(frames) * ratio + delay) << name;
    // The click, where the delay puts it (within a sample of rounding).
    const double expected = double(click) * ratio + delay;
    size_t peak = 0;
    for (size_t i = size_t(expected) - 400; i < size_t(expected) + 400 && i < d.left.size(); ++i)
      if (std::fabs(d.left[i]) > std::fabs(d.left[peak])) peak = i;
    EXPECT_NEAR(double(peak), expected, 1.5) << name;
    // The tone's level call by call, away from the click: no call lost or
    // filled with silence.
    for (size_t from = size_t(1.3 * t.coded_rate); from + 1152 < size_t(2.9 * t.coded_rate);
         from += 1152) {
      const double level = tone_amplitude(d.left, from, 1152, 1000.0, double(t.coded_rate));
      EXPECT_NEAR(20 * std::log10(level / 0.5), 0.0, 0.5) << name << " at " << from;
    }
  }
}

// Every call takes input and stays within `need` (the float converter's
// worst case is measured at set-up), at every rate pair the quality coder
// converts, and `need` stays a few calls' worth of input.
TEST(FloatInput, QualityConversionsStayWithinTheirNeed) {
  for (const int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000}) {
    for (const int coded : {16000, 22050, 24000, 32000, 44100, 48000}) {
      if (rate == coded) continue;
      EncodeConfig c = config_for(rate, 2, 2, 1);
      Encoder e;
      const int32_t need = encoder_init(e, c, 0, coded, 0);
      ASSERT_GT(need, 0) << rate << " -> " << coded;
      ASSERT_LE(need, 65536) << rate << " -> " << coded;
      const std::vector<int16_t> pcm = music_like(rate, size_t(rate) * 2, 2);
      size_t taken = 0;
      test::encode_blocks(e, need, test::pcm_bytes(pcm), &taken);
      EXPECT_GT(taken, pcm.size() * 2 - size_t(need) - 1) << rate << " -> " << coded;
    }
  }
}

TEST(FloatInput, FamilyRates) {
  struct Case {
    int32_t rate, family;
  };
  const std::vector<Case> cases = {
      {88200, 44100},  {176400, 44100}, {352800, 44100}, {96000, 48000}, {192000, 48000},
      {384000, 48000}, {64000, 32000},  {128000, 32000}, {50000, 48000}, {48001, 48000},
      {7999, 8000},    {6000, 12000},   {5512, 11025},   {4000, 8000},   {44100, 44100},
      {37800, 37800},  {8000, 8000},    {48000, 48000},
  };
  for (const Case& c : cases) EXPECT_EQ(encoder::family_rate(c.rate), c.family) << c.rate;
}

// Rates above 48 kHz through the float entry: coded at the family's rate,
// a 1 kHz tone at its level, and nothing of a 30 kHz tone (which a bad
// conversion to 48 kHz would fold to 18 kHz, to 24 kHz to 6 kHz). Layer II
// at 384 kbit/s codes 18 kHz where there is something to code.
TEST(FloatInput, HighRatesKeepTheToneAndFoldNothing) {
  struct Case {
    int32_t rate, algor, coded;
  };
  for (const Case& t : {Case{96000, 0, 48000}, Case{88200, 0, 44100}, Case{192000, 0, 48000},
                        Case{96000, 2, 24000}}) {
    const size_t frames = size_t(t.rate) * 2;
    std::vector<float> x;
    for (size_t i = 0; i < frames; ++i) {
      const double time = double(i) / t.rate;
      const float v = float(0.25 * std::sin(2 * std::numbers::pi * 1000.0 * time) +
                            0.25 * std::sin(2 * std::numbers::pi * 30000.0 * time));
      x.push_back(v);
      x.push_back(v);
    }
    EncodeConfig c = config_for(t.rate, 2, 2, 0);
    c.mode = 0;
    c.bitrate = 192;
    Encoder e;
    const int32_t need = encoder_init_float(e, c, t.algor, 0);
    ASSERT_GT(need, 0) << t.rate;
    const Decoded d = decode(whole_stream(e, need, float_bytes(x)));
    ASSERT_EQ(d.rate, t.coded) << t.rate;
    const size_t from = size_t(t.coded) / 2;
    const size_t n = size_t(t.coded);
    const double tone = tone_amplitude(d.left, from, n, 1000.0, t.coded);
    EXPECT_NEAR(20 * std::log10(tone / 0.25), 0.0, 0.5) << t.rate;
    // Where 30 kHz folds to at the coded rate.
    double alias = std::fmod(30000.0, double(t.coded));
    if (alias > t.coded / 2.0) alias = t.coded - alias;
    const double fold = tone_amplitude(d.left, from, n, alias, t.coded);
    EXPECT_LT(20 * std::log10(fold + 1e-12), -70.0) << t.rate << ", at " << alias << " Hz";
  }
}

}  // namespace
}  // namespace velqa
