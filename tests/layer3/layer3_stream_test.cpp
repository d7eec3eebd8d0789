// Complete Layer III streams from layer3_setup and layer3_frame_coder with
// generated PCM: every coded rate, mode and bitrate range decodes cleanly
// (libmpg123) and keeps the frame, reservoir and side-information invariants
// (stream checker); signal tests on the decoded output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis_kernels.h"
#include "layer3/layer3.h"
#include "layer3/layer3_calls.h"
#include "layer3/layer3_kernels.h"
#include "layer3/layer3_state.h"
#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"

namespace velqa::layer3 {
namespace {

namespace vt = ::velqa::test;

struct Encoded {
  int32_t need = 0;
  EncodeConfig effective;
  common::StreamParams params;
  std::vector<uint8_t> stream;
  uint32_t max_call_bytes = 0;
  int32_t dropped_frames = 0;
  int32_t calls = 0;
};

// Codes interleaved 16-bit PCM (zero-padded to whole calls); with `flush`
// the frames still waiting at the end are written too.
Encoded encode(const EncodeConfig& config, std::vector<int16_t> pcm, bool flush = true) {
  Encoded e;
  auto state = std::make_unique<Layer3State>();
  e.need = layer3_setup(*state, config, e.params, e.effective);
  if (e.need <= 0) return e;
  test::CallRun run = test::run_calls(*state, e.need, std::move(pcm), flush);
  e.stream = std::move(run.stream);
  e.max_call_bytes = run.max_call_bytes;
  e.calls = run.calls;
  e.dropped_frames = state->dropped_frames;
  return e;
}

EncodeConfig make_config(int32_t rate, int32_t mode, int32_t bitrate) {
  EncodeConfig c;
  c.sample_rate = rate;
  c.mode = mode;
  c.bitrate = bitrate;
  return c;
}

// A music-like signal: a few voices of harmonics with vibrato and note
// envelopes over soft noise. `width` 0 gives identical channels, 1 two
// unrelated voices per side.
std::vector<int16_t> music(int rate, size_t frames, int channels, double width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  struct Voice {
    double f0, amp, vib;
  };
  const Voice voices[2][3] = {{{220.0, 3000.0, 4.5}, {330.0, 2000.0, 5.1}, {1245.0, 700.0, 6.0}},
                              {{247.0, 3000.0, 3.9}, {392.0, 2200.0, 5.6}, {1480.0, 600.0, 4.4}}};
  std::vector<int16_t> out(frames * static_cast<size_t>(channels));
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    double side[2] = {0.0, 0.0};
    for (int v = 0; v < 2; ++v) {
      for (const Voice& voice : voices[v]) {
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 1.7 * t + voice.f0);
        const double f = voice.f0 * (1.0 + 0.004 * std::sin(2 * M_PI * voice.vib * t));
        for (int h = 1; h <= 8; ++h)
          if (f * h < rate * 0.45)
            side[v] += voice.amp * env / h * std::sin(2 * M_PI * f * h * t + 0.3 * h);
      }
      side[v] += 150.0 * noise(rng);
    }
    const double left = side[0] + width * 0.0;
    const double right = (1.0 - width) * side[0] + width * side[1];
    const double values[2] = {left, right};
    for (int c = 0; c < channels; ++c) {
      const double x = channels == 1 ? 0.5 * (left + right) : values[c];
      out[n * channels + c] = static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
    }
  }
  return out;
}

// Wide stereo: the left channel plays a low register (below 1.4 kHz), the
// right one a high register (1.6 to 2.8 kHz), so that no spectral line
// carries much of both.
std::vector<int16_t> two_registers(int rate, size_t frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<int16_t> out(2 * frames);
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double vib = 1.0 + 0.004 * std::sin(2 * M_PI * 5.0 * t);
    double low = 0.0, high = 0.0;
    for (double f0 : {196.0, 294.0})
      for (int h = 1; f0 * h < 1400.0; ++h)
        low += 3000.0 / h * std::sin(2 * M_PI * f0 * vib * h * t);
    for (double f : {1700.0, 2150.0, 2650.0}) high += 3000.0 * std::sin(2 * M_PI * f * vib * t + f);
    out[2 * n] = static_cast<int16_t>(std::lround(low + 20.0 * noise(rng)));
    out[2 * n + 1] = static_cast<int16_t>(std::lround(high + 20.0 * noise(rng)));
  }
  return out;
}

std::vector<double> channel_of(const std::vector<int16_t>& pcm, int channels, int c) {
  std::vector<double> out(pcm.size() / static_cast<size_t>(channels));
  for (size_t i = 0; i < out.size(); ++i) out[i] = pcm[i * channels + c];
  return out;
}

double energy(const std::vector<double>& x, size_t from = 0) {
  double e = 0.0;
  for (size_t i = from; i < x.size(); ++i) e += x[i] * x[i];
  return e;
}

// Decodes and checks a stream: clean decode, invariants, every call within
// the output room, no frame dropped, one frame per 1152 samples.
void expect_valid_stream(const Encoded& e, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_GT(e.need, 0);
  EXPECT_LE(e.max_call_bytes, FRAME_OUTPUT_ROOM);
  EXPECT_EQ(e.dropped_frames, 0);
  vt::Layer3CheckOptions options;
  options.free_format_kbps = e.params.total_bitrate;
  const vt::Layer3StreamReport report = vt::check_layer3_stream(e.stream, options);
  EXPECT_TRUE(report.ok) << vt::layer3_report_text(report);
  EXPECT_EQ(report.trailing_bytes, 0u);
  const size_t frames_per_call = e.params.id == 1 ? 1 : 2;
  EXPECT_EQ(report.frames.size(), static_cast<size_t>(e.calls) * frames_per_call);
  const vt::DecodedStream d = vt::decode_mpeg(e.stream);
  EXPECT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.errors, 0) << d.log;
  EXPECT_EQ(d.frames, report.frames.size());
  EXPECT_EQ(d.rate, common::coded_sample_rate(e.params));
  EXPECT_EQ(d.channels, e.params.mode == 3 ? 1 : 2);
}

// --- The matrix: rates x modes x bitrates ---

struct MatrixCase {
  int32_t rate;
  int32_t mode;
  int32_t bitrate;  // per channel as requested; -1 the default
};

void PrintTo(const MatrixCase& c, std::ostream* os) {
  *os << c.rate << " Hz, mode " << c.mode << ", ";
  if (c.bitrate < 0) {
    *os << "default bitrate";
  } else {
    *os << c.bitrate << " kbit/s";
  }
}

std::string case_name(const testing::TestParamInfo<MatrixCase>& info) {
  const MatrixCase& c = info.param;
  const char* modes[] = {"stereo", "joint", "dual", "mono"};
  return std::to_string(c.rate) + "_" + modes[c.mode] + "_" +
         (c.bitrate < 0 ? std::string("default") : std::to_string(c.bitrate));
}

std::vector<MatrixCase> matrix_cases() {
  std::vector<MatrixCase> cases;
  for (int32_t rate : {44100, 48000, 32000, 22050, 24000, 16000}) {
    const bool mpeg1 = rate >= 32000;
    const int32_t min_rate = rate > 32000 ? 24 : rate > 24000 ? 16 : rate > 16000 ? 12 : 8;
    for (int32_t mode = 0; mode < 4; ++mode) {
      const int32_t max_total = mpeg1 ? 320 : 160;
      const int32_t max_channel = mode == 3 ? max_total : max_total / 2;
      // minimum, default, a free-format rate, a listed middle rate, maximum
      const int32_t free_rate = mpeg1 ? 50 : 36;
      const int32_t middle = mpeg1 ? (mode == 3 ? 128 : 96) : (mode == 3 ? 64 : 40);
      for (int32_t bitrate : {min_rate, -1, free_rate, middle, max_channel})
        cases.push_back({rate, mode, bitrate});
    }
  }
  return cases;
}

class Layer3Matrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(Layer3Matrix, DecodesCleanlyWithValidFrames) {
  const MatrixCase& c = GetParam();
  const int channels = c.mode == 3 ? 1 : 2;
  const uint32_t seed = static_cast<uint32_t>(c.rate + 7 * c.mode + 1000 * (c.bitrate + 1));
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Ten calls of moderately wide music with a loud attack in the middle.
  std::vector<int16_t> pcm = music(c.rate, 10 * 1152, channels, 0.4, seed);
  for (size_t i = 5 * 1152 * static_cast<size_t>(channels);
       i < 6 * 1152 * static_cast<size_t>(channels); ++i)
    pcm[i] = static_cast<int16_t>(std::clamp(pcm[i] * 4, -32768, 32767));
  const Encoded e = encode(make_config(c.rate, c.mode, c.bitrate), pcm);
  expect_valid_stream(e, case_name(testing::TestParamInfo<MatrixCase>(c, 0)));
  EXPECT_EQ(e.effective.mode, c.mode);
  EXPECT_EQ(e.effective.sample_rate, c.rate);
}

INSTANTIATE_TEST_SUITE_P(RatesModesBitrates, Layer3Matrix, testing::ValuesIn(matrix_cases()),
                         case_name);

// --- Signals ---

TEST(Layer3Stream, SineReturnsWithGoodSnr) {
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const size_t frames = 40 * 1152;
    const std::vector<int16_t> pcm = vt::sine(1000.0, 16384.0, 44100, frames, 2);  // -6 dBFS
    const Encoded e = encode(make_config(44100, mode, 64), pcm);                   // 128 kbit/s
    expect_valid_stream(e, "sine");
    const vt::DecodedStream d = vt::decode_mpeg(e.stream);
    ASSERT_EQ(d.channels, 2);
    for (int c = 0; c < 2; ++c) {
      const std::vector<double> ref = channel_of(pcm, 2, c);
      const std::vector<double> dec = channel_of(d.pcm, 2, c);
      // Skip the first calls (start-up of the filterbanks and the DC filter).
      const std::vector<double> ref_mid(ref.begin() + 4 * 1152, ref.end() - 8 * 1152);
      int delay = 0;
      const double snr = vt::best_snr_db(
          ref_mid, std::vector<double>(dec.begin() + 4 * 1152, dec.end()), 3000, &delay);
      EXPECT_GE(snr, 25.0) << "channel " << c << " delay " << delay;
    }
  }
}

TEST(Layer3Stream, SilenceStaysSilent) {
  for (int32_t rate : {44100, 22050}) {
    for (int32_t mode : {1, 3}) {
      const int channels = mode == 3 ? 1 : 2;
      const std::vector<int16_t> pcm(12 * 1152 * static_cast<size_t>(channels), 0);
      const Encoded e = encode(make_config(rate, mode, -1), pcm);
      expect_valid_stream(e, "silence " + std::to_string(rate) + " mode " + std::to_string(mode));
      const vt::DecodedStream d = vt::decode_mpeg(e.stream);
      ASSERT_FALSE(d.pcm.empty());
      EXPECT_EQ(*std::max_element(d.pcm.begin(), d.pcm.end()), 0);
      EXPECT_EQ(*std::min_element(d.pcm.begin(), d.pcm.end()), 0);
    }
  }
}

// A signal in the left channel only must not leak into the right one, in the
// stereo region and in the intensity region above the stereo bound. (At the
// MPEG-2 rates intensity positions cannot pan fully, see the report.)
TEST(Layer3Stream, HardPannedSignalStaysOnItsSide) {
  struct Case {
    int32_t rate;
    double max_leak_db;
  } cases[] = {{44100, -30.0}, {48000, -30.0}, {32000, -30.0}};
  for (const Case& c : cases) {
    for (bool high_only : {false, true}) {
      SCOPED_TRACE(std::to_string(c.rate) + (high_only ? " high tones" : " full band"));
      const size_t frames = 24 * 1152;
      std::vector<int16_t> mono = music(c.rate, frames, 1, 0.0, 5);
      if (high_only) {
        // Tones far above the stereo bound: only the intensity region carries them.
        mono = vt::sine(c.rate > 24000 ? 6000.0 : 4500.0, 8000.0, c.rate, frames, 1);
        const std::vector<int16_t> second =
            vt::sine(c.rate > 24000 ? 9100.0 : 6300.0, 5000.0, c.rate, frames, 1);
        for (size_t i = 0; i < frames; ++i) mono[i] = static_cast<int16_t>(mono[i] + second[i]);
      }
      std::vector<int16_t> pcm(2 * frames, 0);
      for (size_t i = 0; i < frames; ++i) pcm[2 * i] = mono[i];
      const Encoded e = encode(make_config(c.rate, 1, -1), pcm);
      expect_valid_stream(e, "panned");
      const vt::Layer3StreamReport report = vt::check_layer3_stream(e.stream);
      EXPECT_EQ(report.intensity_frames, static_cast<int>(report.frames.size()));
      const vt::DecodedStream d = vt::decode_mpeg(e.stream);
      const double left = energy(channel_of(d.pcm, 2, 0), 2 * 1152);
      const double right = energy(channel_of(d.pcm, 2, 1), 2 * 1152);
      ASSERT_GT(left, 0.0);
      EXPECT_LT(10.0 * std::log10((right + 1.0) / left), c.max_leak_db);
    }
  }
}

TEST(Layer3Stream, MidSideForNearMonoButNotForWideStereo) {
  for (int32_t rate : {44100, 24000}) {
    SCOPED_TRACE(rate);
    const size_t frames = 16 * 1152;
    std::vector<int16_t> near_mono = music(rate, frames, 2, 0.03, 11);
    const Encoded narrow = encode(make_config(rate, 1, -1), near_mono);
    expect_valid_stream(narrow, "near mono");
    const vt::Layer3StreamReport rn = vt::check_layer3_stream(narrow.stream);
    EXPECT_GT(rn.ms_frames, static_cast<int>(rn.frames.size()) * 3 / 4);

    const std::vector<int16_t> wide = two_registers(rate, frames, 12);
    const Encoded spread = encode(make_config(rate, 1, -1), wide);
    expect_valid_stream(spread, "wide");
    const vt::Layer3StreamReport rw = vt::check_layer3_stream(spread.stream);
    EXPECT_EQ(rw.ms_frames, 0);
    EXPECT_EQ(rw.intensity_frames, static_cast<int>(rw.frames.size()));

    // Plain stereo never signals either.
    const Encoded plain = encode(make_config(rate, 0, -1), near_mono);
    const vt::Layer3StreamReport rp = vt::check_layer3_stream(plain.stream);
    EXPECT_TRUE(rp.ok) << vt::layer3_report_text(rp);
    EXPECT_EQ(rp.ms_frames + rp.intensity_frames, 0);
  }
}

// The default run: 16-bit stereo at 44100 Hz with no options.
TEST(Layer3Stream, DefaultRun) {
  const EncodeConfig c;
  const size_t frames = 30 * 1152;
  const Encoded e = encode(c, music(44100, frames, 2, 0.3, 3), false);
  ASSERT_EQ(e.need, 4608);
  EXPECT_EQ(e.effective.mode, 1);
  EXPECT_EQ(e.effective.bitrate, 56);
  EXPECT_EQ(e.params.total_bitrate, 112);
  EXPECT_EQ(e.params.bitrate_index, 8);
  EXPECT_EQ(e.effective.max_subbands, 24);
  EXPECT_EQ(e.effective.nsbstereo, 4);
  EXPECT_EQ(e.effective.filter_select, 1);
  vt::Layer3CheckOptions options;
  const vt::Layer3StreamReport report = vt::check_layer3_stream(e.stream, options);
  ASSERT_TRUE(report.ok) << vt::layer3_report_text(report);
  // Without a flush the last frames stay in the ring.
  EXPECT_LE(report.frames.size(), 30u);
  EXPECT_GE(report.frames.size(), 28u);
  for (const vt::Layer3FrameInfo& f : report.frames) {
    EXPECT_TRUE(f.frame_bytes == 365 || f.frame_bytes == 366);
    EXPECT_EQ(f.side_info_bytes, 32);
    EXPECT_TRUE(f.header.mode_extension == 1 || f.header.mode_extension == 3);
  }
  const vt::DecodedStream d = vt::decode_mpeg(e.stream);
  EXPECT_TRUE(d.ok) << d.log;
}

TEST(Layer3Stream, DefaultRunState) {
  auto state = std::make_unique<Layer3State>();
  common::StreamParams params;
  EncodeConfig effective;
  ASSERT_EQ(layer3_setup(*state, EncodeConfig{}, params, effective), 4608);
  const Layer3Setup& s = state->setup;
  EXPECT_EQ(s.band_limit, 24);
  EXPECT_EQ(s.coded_lines, 418);
  EXPECT_EQ(s.stereo_lines, 72);
  EXPECT_EQ(s.is_start_sfb, 12);  // 12 mid/side bands, intensity above
  EXPECT_EQ(s.joint_on, 1);
  EXPECT_EQ(s.intensity_on, 1);
  EXPECT_EQ(s.frame_bytes, 365);
  EXPECT_EQ(effective.bandwidth_hz, (44100 / 64) * 24);
  EXPECT_EQ(effective.npass, 2);
  EXPECT_EQ(effective.stereo_blend_lines, 0);
  EXPECT_EQ(effective.layer, 3);
  EXPECT_EQ(effective.psy_lines, state->phase_lines);
  for (const analysis::Layer3Masking& m : state->masking)
    for (const analysis::MaskingPair& p : m.band) {
      EXPECT_EQ(p.en, 100.0f);
      EXPECT_EQ(p.thm, 100.0f);
    }
}

// The kernel flag of the set-up reaches the Layer III stages' tables.
TEST(Layer3Stream, SetupKeepsTheKernelsOfItsFlag) {
  for (const KernelSet set : {KernelSet::kScalar, KernelSet::kBest}) {
    auto state = std::make_unique<Layer3State>();
    common::StreamParams params;
    EncodeConfig effective;
    ASSERT_EQ(layer3_setup(*state, EncodeConfig{}, params, effective, set), 4608);
    EXPECT_EQ(state->quant.setup.kernels, &layer3_kernels(set));
    EXPECT_EQ(state->hybrid.polyphase, analysis::analysis_kernels(set).polyphase_layer3);
    EXPECT_EQ(state->hybrid.mdct_long_4, layer3_kernels(set).mdct_long_4);
    EXPECT_EQ(state->quant.setup.kernels->pow34, layer3_kernels(set).pow34);
    EXPECT_EQ(state->psy.kernels, &analysis::analysis_kernels(set));
  }
}

TEST(Layer3Stream, SetupEffectiveConfiguration) {
  auto state = std::make_unique<Layer3State>();
  common::StreamParams params;
  EncodeConfig effective;
  EncodeConfig c = make_config(22050, 1, 20);
  c.nsbstereo = 40;  // 30, then the 29 subbands below band 21
  c.filter_select = 0;
  c.stereo_blend_lines = 100;
  c.psy_lines = -1;
  ASSERT_EQ(layer3_setup(*state, c, params, effective), 4608);
  EXPECT_EQ(effective.nsbstereo, 29);  // the bound itself, not limited by the band limit
  EXPECT_LT(effective.max_subbands, 29);
  EXPECT_EQ(effective.filter_select, 0);
  EXPECT_EQ(effective.bitrate, 20);
  EXPECT_EQ(effective.stereo_blend_lines, 0);
  EXPECT_EQ(state->setup.stereo_blend_lines, 100);
  EXPECT_EQ(state->setup.psy_lines, 412);
  EXPECT_EQ(state->frame_coder, &layer3_frame_mpeg2);

  c = make_config(48000, 3, 500);  // capped at 320
  ASSERT_EQ(layer3_setup(*state, c, params, effective), 2304);
  EXPECT_EQ(effective.bitrate, 320);
  EXPECT_EQ(effective.mode, 3);
  EXPECT_EQ(state->frame_coder, &layer3_frame_mpeg1);

  c.layer = 1;
  EncodeConfig untouched;
  EXPECT_EQ(layer3_setup(*state, c, params, untouched), 0);
  EXPECT_EQ(untouched.bitrate, EncodeConfig{}.bitrate);
}

// MPEG-2 stereo blend: the stream stays valid, and with the full 288 lines a
// wide signal is coded much closer to mono in its low lines.
TEST(Layer3Stream, StereoBlendAtMpeg2Rates) {
  const std::vector<int16_t> wide = music(22050, 12 * 1152, 2, 1.0, 21);
  for (int32_t mode : {0, 1}) {
    EncodeConfig c = make_config(22050, mode, -1);
    c.stereo_blend_lines = 288;
    const Encoded e = encode(c, wide);
    expect_valid_stream(e, "blend mode " + std::to_string(mode));
    const vt::DecodedStream d = vt::decode_mpeg(e.stream);
    const std::vector<double> l = channel_of(d.pcm, 2, 0), r = channel_of(d.pcm, 2, 1);
    double diff = 0.0, sum = 0.0;
    for (size_t i = 2 * 1152; i < l.size(); ++i) {
      diff += (l[i] - r[i]) * (l[i] - r[i]);
      sum += (l[i] + r[i]) * (l[i] + r[i]);
    }
    EXPECT_LT(diff, 0.1 * sum) << "mode " << mode;
  }
}

// Full-scale noise at the highest bitrates asks for more bits than a
// part2_3_length can hold; every frame still goes out as coded.
TEST(Layer3Stream, LoudNoiseAtTheHighestBitrates) {
  const uint32_t seed = 77;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> full(-32768, 32767);
  for (int32_t rate : {32000, 44100}) {
    for (int32_t mode : {0, 2, 3}) {
      const int channels = mode == 3 ? 1 : 2;
      std::vector<int16_t> pcm(24 * 1152 * static_cast<size_t>(channels));
      for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (channels == 2 && i % 2 == 1 && mode == 0) ? 0 : static_cast<int16_t>(full(rng));
      const Encoded e = encode(make_config(rate, mode, 320), pcm);
      expect_valid_stream(e, "noise " + std::to_string(rate) + " mode " + std::to_string(mode));
    }
  }
}

// The checker itself: a valid stream passes, and each kind of damage is found.
TEST(Layer3StreamChecker, FlagsBrokenStreams) {
  const Encoded e = encode(make_config(44100, 1, 64), music(44100, 12 * 1152, 2, 0.3, 41));
  ASSERT_TRUE(vt::check_layer3_stream(e.stream).ok);
  const vt::Layer3StreamReport good = vt::check_layer3_stream(e.stream);
  ASSERT_GE(good.frames.size(), 6u);
  // A frame whose main_data_begin is non-zero.
  const size_t f5 = good.frames[5].offset;
  auto damaged = [&](auto change) {
    std::vector<uint8_t> s = e.stream;
    change(s);
    return vt::check_layer3_stream(s);
  };
  // main_data_begin reaching before the start of the stream.
  EXPECT_FALSE(damaged([&](std::vector<uint8_t>& s) { s[4] = 0xFF; }).ok);
  // main_data_begin pointing into the previous frame's main data.
  EXPECT_FALSE(damaged([&](std::vector<uint8_t>& s) {
                 const int mdb = good.frames[5].main_data_begin + 40;
                 s[f5 + 4] = static_cast<uint8_t>(mdb >> 1);
                 s[f5 + 5] = static_cast<uint8_t>((s[f5 + 5] & 0x7F) | ((mdb & 1) << 7));
               }).ok);
  // part2_3_length of granule 0, channel 0 raised beyond the frame's slot.
  EXPECT_FALSE(damaged([&](std::vector<uint8_t>& s) {
                 s[f5 + 4 + 2] |= 0x0F;
                 s[f5 + 4 + 3] = 0xFF;
               }).ok);
  // A padding bit flipped: the frame length and the padding rule break.
  EXPECT_FALSE(damaged([&](std::vector<uint8_t>& s) { s[f5 + 2] ^= 0x02; }).ok);
  // Mode extension 0 in joint stereo.
  EXPECT_FALSE(damaged([&](std::vector<uint8_t>& s) { s[f5 + 3] &= 0xCF; }).ok);
  // A cut in the middle of a frame leaves trailing bytes.
  std::vector<uint8_t> cut(e.stream.begin(), e.stream.begin() + static_cast<long>(f5 + 100));
  EXPECT_EQ(vt::check_layer3_stream(cut).trailing_bytes, 100u);
}

// Without a flush the waiting frames are missing at the end; with it every
// call's frames are there and the stream still decodes.
TEST(Layer3Stream, FlushCompletesTheStream) {
  const std::vector<int16_t> pcm = music(44100, 8 * 1152, 2, 0.5, 31);
  const Encoded open = encode(make_config(44100, 1, 160), pcm, false);
  const Encoded closed = encode(make_config(44100, 1, 160), pcm, true);
  vt::Layer3CheckOptions options;
  const vt::Layer3StreamReport ro = vt::check_layer3_stream(open.stream, options);
  const vt::Layer3StreamReport rc = vt::check_layer3_stream(closed.stream, options);
  ASSERT_TRUE(ro.ok) << vt::layer3_report_text(ro);
  ASSERT_TRUE(rc.ok) << vt::layer3_report_text(rc);
  EXPECT_EQ(rc.frames.size(), 8u);
  EXPECT_LT(ro.frames.size(), rc.frames.size());
  ASSERT_LE(open.stream.size(), closed.stream.size());
  EXPECT_TRUE(std::equal(open.stream.begin(), open.stream.end(), closed.stream.begin()));
  EXPECT_TRUE(vt::decode_mpeg(closed.stream).ok);
}

}  // namespace
}  // namespace velqa::layer3
