// Full-scale torture input through the public entries: square waves, white
// noise, samples alternating between the two extremes and DC at full scale
// with the input filter off, for every Layer at an MPEG-1 and two MPEG-2
// rates, mono, stereo and joint stereo, at the default, the lowest and the
// highest bitrate. Every stream must be whole frames with the configured
// header, pass the Layer III stream checker where it applies, and decode in
// libmpg123 without a single error; and the same through the converter.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/encode_blocks.h"
#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

enum class Signal { Square, Noise, Alternating, Dc };
enum class Rate { Low, High, Default };

struct TortureCase {
  Signal signal;
  int32_t layer;
  int32_t rate;
  int32_t mode;  // 3 mono input, 0 stereo, 1 joint stereo
  Rate bitrate;
};

constexpr int32_t CALLS = 24;
constexpr uint32_t NOISE_SEED = 0x5EED0001u;

// Per-channel bitrate requests whose totals are in the header's bitrate list
// (no free format, which libmpg123 mis-decodes for padded Layer I frames).
int32_t bitrate_request(const TortureCase& t) {
  if (t.bitrate == Rate::Default) return -1;
  const bool mpeg1 = t.rate >= 32000;
  const bool mono = t.mode == 3;
  int32_t total = 0;
  switch (t.layer) {
    case 1:
      total = t.bitrate == Rate::Low ? (mpeg1 && !mono ? 64 : 32) : (mpeg1 ? 448 : 256);
      break;
    case 2:
      if (mpeg1) {
        total = t.bitrate == Rate::Low ? (mono ? 32 : 64) : (mono ? 192 : 384);
      } else {
        total = t.bitrate == Rate::Low ? 8 : 160;
      }
      break;
    default:
      // Layer III raises low requests to its own per-channel minimum (24 at
      // 44.1 kHz, 12 at 22.05 kHz, 8 at 16 kHz): ask for listed totals.
      if (t.bitrate == Rate::High) {
        total = mpeg1 ? 320 : 160;
      } else if (t.rate == 44100) {
        total = mono ? 32 : 48;
      } else if (t.rate == 22050) {
        total = mono ? 16 : 24;
      } else {
        total = mono ? 8 : 16;
      }
      break;
  }
  return mono ? total : total / 2;
}

// Interleaved 16-bit samples. The second channel is the
// first's opposite (or an independent noise), so that mid/side and
// intensity decisions see full-scale differences as well.
std::vector<int16_t> make_signal(Signal signal, int channels, size_t frames) {
  std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
  std::mt19937 rng(NOISE_SEED);
  std::uniform_int_distribution<int> full(-32768, 32767);
  for (size_t i = 0; i < frames; ++i) {
    for (int ch = 0; ch < channels; ++ch) {
      const bool high = ch == 0;
      int16_t v = 0;
      switch (signal) {
        case Signal::Square:
          v = ((i / 50) % 2 == 0) == high ? 32767 : -32768;
          break;
        case Signal::Noise:
          v = static_cast<int16_t>(full(rng));
          break;
        case Signal::Alternating:
          v = (i % 2 == 0) == high ? 32767 : -32768;
          break;
        case Signal::Dc:
          v = high ? 32767 : -32768;
          break;
      }
      pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)] = v;
    }
  }
  return pcm;
}

const char* signal_name(Signal s) {
  switch (s) {
    case Signal::Square:
      return "square";
    case Signal::Noise:
      return "noise";
    case Signal::Alternating:
      return "alternating";
    case Signal::Dc:
      return "dc";
  }
  return "?";
}

std::string case_name(const TortureCase& t) {
  const char* modes[] = {"stereo", "joint", "dual", "mono"};
  const char* rates[] = {"lowest", "highest", "default"};
  return std::string(signal_name(t.signal)) + "_L" + std::to_string(t.layer) + "_" +
         std::to_string(t.rate) + "_" + modes[t.mode] + "_" + rates[static_cast<int>(t.bitrate)];
}

void PrintTo(const TortureCase& t, std::ostream* os) { *os << case_name(t); }

// Whole frames, each with the configured header; the Layer III stream
// checker where it applies; a clean decode at the coded rate and channels.
void check_stream(const std::vector<uint8_t>& stream, int32_t layer, int32_t rate, int32_t mode,
                  int channels) {
  ASSERT_FALSE(stream.empty());
  size_t frames = 0;
  for (size_t pos = 0; pos < stream.size(); ++frames) {
    test::FrameHeader h;
    ASSERT_LE(pos + 4, stream.size()) << "frame " << frames;
    ASSERT_TRUE(test::parse_frame_header(stream.data() + pos, h)) << "frame " << frames;
    ASSERT_EQ(h.layer, layer);
    ASSERT_EQ(h.id, rate >= 32000 ? 1 : 0);
    ASSERT_EQ(h.mode, mode);
    ASSERT_NE(h.bitrate_index, 0) << "free format";
    ASSERT_NE(h.bitrate_index, 15);
    ASSERT_EQ(test::header_sample_rate(h), rate);
    pos += test::header_frame_bytes(h);
    ASSERT_LE(pos, stream.size()) << "frame " << frames << " runs past the end";
  }
  if (layer == 3) {
    const test::Layer3StreamReport report = test::check_layer3_stream(stream);
    EXPECT_TRUE(report.ok) << test::layer3_report_text(report);
  }

  const test::DecodedStream d = test::decode_mpeg(stream);
  EXPECT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.errors, 0) << d.log;
  EXPECT_EQ(d.frames, frames);
  EXPECT_EQ(d.rate, rate);
  EXPECT_EQ(d.channels, channels);
}

class TortureTest : public ::testing::TestWithParam<TortureCase> {};

TEST_P(TortureTest, DecodesCleanly) {
  const TortureCase& t = GetParam();
  const int channels = t.mode == 3 ? 1 : 2;
  EncodeConfig c;
  c.sample_rate = t.rate;
  c.mode = t.mode;
  c.layer = t.layer;
  c.bitrate = bitrate_request(t);
  if (t.signal == Signal::Dc) c.filter_select = 0;  // the DC reaches the filterbank
  Encoder enc;
  const int32_t need = encoder_init(enc, c, 0, 0, 0);
  ASSERT_EQ(need, 2304 * channels);
  EncodeConfig effective;
  encoder_query_config(enc, effective);
  ASSERT_EQ(effective.layer, t.layer);
  ASSERT_EQ(effective.sample_rate, t.rate);
  ASSERT_EQ(effective.mode, t.mode);

  SCOPED_TRACE("noise seed " + std::to_string(NOISE_SEED));
  const std::vector<uint8_t> input =
      test::pcm_bytes(make_signal(t.signal, channels, static_cast<size_t>(CALLS) * 1152));
  std::vector<uint8_t> stream;
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  for (int32_t call = 0; call < CALLS; ++call) {
    const std::span<const uint8_t> block(input.data() + static_cast<size_t>(call) * need,
                                         static_cast<size_t>(need));
    const CountPair r = encoder_frame(enc, block, out);
    ASSERT_EQ(consumed_bytes(r), static_cast<uint32_t>(need)) << "call " << call;
    ASSERT_LE(produced_bytes(r), FRAME_OUTPUT_ROOM) << "call " << call;
    stream.insert(stream.end(), out.begin(), out.begin() + produced_bytes(r));
  }
  check_stream(stream, t.layer, t.rate, t.mode, channels);
}

// The same signals through the converter: 8-bit input (0 and 255 are the
// extremes), up- and downsampling and the downmix, at the default bitrate.
struct ConvertedCase {
  Signal signal;
  int32_t layer;
  int32_t rate, channels, width_flag, algor, downmix;
  int32_t coded_rate, coded_channels;
};

void PrintTo(const ConvertedCase& t, std::ostream* os) {
  *os << signal_name(t.signal) << ", Layer " << t.layer << ", " << t.rate << " Hz "
      << (t.width_flag == 1 ? 8 : 16) << "-bit, " << t.channels << " channel(s), algor_select "
      << t.algor << (t.downmix ? ", downmix" : "") << " -> " << t.coded_rate << " Hz, "
      << t.coded_channels << " channel(s)";
}

class ConvertedTortureTest : public ::testing::TestWithParam<ConvertedCase> {};

TEST_P(ConvertedTortureTest, DecodesCleanly) {
  const ConvertedCase& t = GetParam();
  EncodeConfig c;
  c.sample_rate = t.rate;
  c.mode = t.channels == 1 ? 3 : 1;
  c.layer = t.layer;
  if (t.signal == Signal::Dc) c.filter_select = 0;
  Encoder enc;
  const int32_t need = encoder_init(enc, c, t.width_flag, t.algor, t.downmix);
  ASSERT_GT(need, 0);
  EncodeConfig effective;
  encoder_query_config(enc, effective);
  ASSERT_EQ(effective.sample_rate, t.coded_rate);
  const int32_t coded_mode = t.coded_channels == 1 ? 3 : 1;
  ASSERT_EQ(effective.mode, coded_mode);

  SCOPED_TRACE("noise seed " + std::to_string(NOISE_SEED));
  const size_t frames = static_cast<size_t>(CALLS) * 1152 * t.rate / t.coded_rate + 4096;
  const std::vector<int16_t> pcm = make_signal(t.signal, t.channels, frames);
  std::vector<uint8_t> input;
  if (t.width_flag == 1) {
    for (int16_t v : pcm) input.push_back(static_cast<uint8_t>((v >> 8) + 128));
  } else {
    input = test::pcm_bytes(pcm);
  }
  const std::vector<uint8_t> stream = test::encode_blocks(enc, need, input);
  check_stream(stream, t.layer, t.coded_rate, coded_mode, t.coded_channels);
}

std::vector<ConvertedCase> converted_cases() {
  struct Path {
    int32_t rate, channels, width_flag, algor, downmix, coded_rate, coded_channels;
  };
  const Path paths[] = {
      {8000, 2, 0, 0, 0, 16000, 2},  {11025, 1, 1, 0, 0, 22050, 1}, {12000, 2, 1, 1, 0, 48000, 2},
      {48000, 2, 0, 2, 0, 24000, 2}, {44100, 2, 0, 0, 1, 44100, 1}, {32000, 2, 1, 0, 1, 32000, 1},
      {40000, 1, 0, 0, 0, 44100, 1},
  };
  std::vector<ConvertedCase> cases;
  for (Signal s : {Signal::Square, Signal::Noise, Signal::Alternating, Signal::Dc})
    for (int32_t layer : {1, 2, 3})
      for (const Path& p : paths)
        cases.push_back({s, layer, p.rate, p.channels, p.width_flag, p.algor, p.downmix,
                         p.coded_rate, p.coded_channels});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FullScale, ConvertedTortureTest, ::testing::ValuesIn(converted_cases()),
                         [](const ::testing::TestParamInfo<ConvertedCase>& info) {
                           const ConvertedCase& t = info.param;
                           return std::string(signal_name(t.signal)) + "_L" +
                                  std::to_string(t.layer) + "_" + std::to_string(t.rate) +
                                  (t.width_flag == 1 ? "_8bit_" : "_16bit_") +
                                  (t.channels == 1 ? "mono" : "stereo") + "_to_" +
                                  std::to_string(t.coded_rate) +
                                  (t.coded_channels == 1 ? "_mono" : "_stereo");
                         });

std::vector<TortureCase> all_cases() {
  std::vector<TortureCase> cases;
  for (Signal s : {Signal::Square, Signal::Noise, Signal::Alternating, Signal::Dc})
    for (int32_t layer : {1, 2, 3})
      for (int32_t rate : {44100, 22050, 16000})
        for (int32_t mode : {3, 0, 1})
          for (Rate b : {Rate::Default, Rate::Low, Rate::High})
            cases.push_back({s, layer, rate, mode, b});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FullScale, TortureTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<TortureCase>& info) {
                           return case_name(info.param);
                         });

}  // namespace
}  // namespace velqa
