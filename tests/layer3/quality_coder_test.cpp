// The Layer III quality coder (EncodeConfig::quality): streams valid for a
// real decoder at every rate, mode and a spread of bitrates; the bits used
// rather than stuffed; decoded noise falling as the bitrate rises; the
// stereo image kept; the bandwidth following the bitrate; steps below the
// reference coder's floor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "layer3/layer3.h"
#include "layer3/layer3_calls.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/long_granule.h"
#include "layer3/quality/quality_state.h"
#include "support/decoded_fidelity.h"
#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"

namespace velqa::layer3 {
namespace {

namespace vt = ::velqa::test;

struct Coded {
  int32_t need = 0;
  EncodeConfig effective;
  common::StreamParams params;
  std::vector<uint8_t> stream;
  int32_t dropped_frames = 0;
  int32_t calls = 0;
};

EncodeConfig quality_config(int32_t rate, int32_t mode, int32_t bitrate) {
  EncodeConfig c;
  c.sample_rate = rate;
  c.mode = mode;
  c.bitrate = bitrate;
  c.quality = 1;
  return c;
}

// Codes interleaved 16-bit PCM (zero-padded to whole calls) and flushes.
Coded code(const EncodeConfig& config, std::vector<int16_t> pcm) {
  Coded e;
  auto state = std::make_unique<Layer3State>();
  e.need = layer3_setup(*state, config, e.params, e.effective);
  if (e.need <= 0) return e;
  test::CallRun run = test::run_calls(*state, e.need, std::move(pcm));
  e.stream = std::move(run.stream);
  e.calls = run.calls;
  e.dropped_frames = state->dropped_frames;
  return e;
}

// Music-like input: harmonic voices with vibrato and note envelopes, a
// noise floor with a rising spectrum (cymbal-like), and short clicks. With
// `width` 0 the channels are equal, with 1 each side plays its own voices.
std::vector<int16_t> music(int rate, double seconds, int channels, double width,
                           double level = 1.0) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double f0[2][3] = {{220.0, 330.0, 1245.0}, {247.0, 392.0, 1480.0}};
  std::vector<int16_t> out(frames * static_cast<size_t>(channels));
  double hp[2] = {0.0, 0.0};
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    double side[2] = {0.0, 0.0};
    for (int v = 0; v < 2; ++v) {
      for (int k = 0; k < 3; ++k) {
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 1.3 * t + k + v);
        const double f = f0[v][k] * (1.0 + 0.004 * std::sin(2 * M_PI * (4.0 + k) * t));
        for (int h = 1; h <= 10 && f * h < rate * 0.45; ++h)
          side[v] += 2500.0 * env / h * std::sin(2 * M_PI * f * h * t + 0.3 * h);
      }
      const double white = noise(rng);
      side[v] += 400.0 * (white - hp[v]);  // first difference: more noise up high
      hp[v] = white;
      if (n % static_cast<size_t>(rate / 4) < 40) side[v] += 6000.0 * noise(rng);
    }
    const double left = side[0];
    const double right = (1.0 - width) * side[0] + width * side[1];
    const double values[2] = {left, right};
    for (int c = 0; c < channels; ++c) {
      const double x = level * (channels == 1 ? 0.5 * (left + right) : values[c]);
      out[n * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
    }
  }
  return out;
}

std::vector<double> channel_of(const std::vector<int16_t>& pcm, int channels, int c) {
  std::vector<double> out(pcm.size() / static_cast<size_t>(channels));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
  return out;
}

vt::Layer3StreamReport checked(const Coded& e) {
  vt::Layer3CheckOptions options;
  options.free_format_kbps = e.params.total_bitrate;
  options.expect_encoder_rules = false;  // its own stereo choices: no intensity bit
  return vt::check_layer3_stream(e.stream, options);
}

void expect_valid(const Coded& e) {
  ASSERT_GT(e.need, 0);
  EXPECT_EQ(e.dropped_frames, 0);
  const vt::Layer3StreamReport report = checked(e);
  EXPECT_TRUE(report.ok) << vt::layer3_report_text(report);
  EXPECT_EQ(report.frames.size(), static_cast<size_t>(e.calls) * (e.params.id == 1 ? 1u : 2u));
  const vt::DecodedStream d = vt::decode_mpeg(e.stream);
  EXPECT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.errors, 0) << d.log;
  EXPECT_EQ(d.frames, report.frames.size());
  EXPECT_EQ(d.channels, e.params.mode == 3 ? 1 : 2);
}

// Share of the file's bytes that carries no scalefactor or Huffman bit.
double stuffing_share(const Coded& e) {
  const vt::Layer3StreamReport report = checked(e);
  double coded_bits = 0.0;
  for (const vt::Layer3FrameInfo& f : report.frames) coded_bits += f.part2_3_bits;
  double main_bytes = 0.0;
  for (const vt::Layer3FrameInfo& f : report.frames) main_bytes += f.slot_bytes;
  return (main_bytes - coded_bits / 8.0) / static_cast<double>(e.stream.size());
}

// The first channel of `pcm` and of its decoded stream (coded without the
// input filter, so the decoded signal is the input's; empty on a decode
// failure), the stream checked on the way.
std::pair<std::vector<double>, std::vector<double>> first_channel_coded(
    EncodeConfig config, const std::vector<int16_t>& pcm) {
  const int channels = config.mode == 3 ? 1 : 2;
  config.filter_select = 0;
  const Coded e = code(config, pcm);
  expect_valid(e);
  const vt::DecodedStream d = vt::decode_mpeg(e.stream);
  EXPECT_TRUE(d.ok);
  if (!d.ok) return {};
  return {channel_of(pcm, channels, 0), channel_of(d.pcm, channels, 0)};
}

// --- Every rate, mode and a spread of bitrates decodes cleanly ---

struct QualityCase {
  int32_t rate;
  int32_t mode;
  int32_t bitrate;  // per channel
};

// "44100 Hz, mode 1, 128" for a trace.
std::string describe(const QualityCase& c) {
  return std::to_string(c.rate) + " Hz, mode " + std::to_string(c.mode) + ", " +
         std::to_string(c.bitrate);
}

void PrintTo(const QualityCase& c, std::ostream* os) { *os << describe(c) << " kbit/s"; }

class QualityMatrix : public testing::TestWithParam<QualityCase> {};

TEST_P(QualityMatrix, StreamIsValidAndDecodes) {
  const QualityCase& c = GetParam();
  const int channels = c.mode == 3 ? 1 : 2;
  expect_valid(code(quality_config(c.rate, c.mode, c.bitrate), music(c.rate, 0.4, channels, 0.5)));
}

std::vector<QualityCase> quality_cases() {
  std::vector<QualityCase> cases;
  for (int32_t rate : {44100, 48000, 32000, 22050, 24000, 16000}) {
    const bool mpeg1 = rate >= 32000;
    const int32_t low = rate > 32000 ? 24 : rate > 24000 ? 16 : rate > 16000 ? 12 : 8;
    for (int32_t mode = 0; mode < 4; ++mode) {
      const int32_t top = (mpeg1 ? 320 : 160) / (mode == 3 ? 1 : 2);
      for (int32_t bitrate : {low, mpeg1 ? 64 : 32, top}) cases.push_back({rate, mode, bitrate});
    }
  }
  // Every standard total bitrate once: MPEG-1 joint stereo, MPEG-2 mono.
  for (int32_t total : {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320})
    cases.push_back({44100, 1, total / 2});
  for (int32_t total : {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160})
    cases.push_back({22050, 3, total});
  return cases;
}

std::string quality_case_name(const testing::TestParamInfo<QualityCase>& info) {
  const char* modes[] = {"stereo", "joint", "dual", "mono"};
  return std::to_string(info.param.rate) + "_" + modes[info.param.mode] + "_" +
         std::to_string(info.param.bitrate) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(RatesModesBitrates, QualityMatrix, testing::ValuesIn(quality_cases()),
                         quality_case_name);

// Hard inputs: full-scale noise (every band costly, the 12-bit channel
// fields and the frame's room bind), silence, and isolated clicks.
TEST(QualityCoder, HardInputsStayValid) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> full(-32768, 32767);
  const size_t frames = 8000;
  std::vector<int16_t> noise(2 * frames), silence(2 * frames, 0), clicks(2 * frames, 0);
  for (int16_t& v : noise) v = static_cast<int16_t>(full(rng));
  for (size_t n = 0; n < frames; n += 1500) clicks[2 * n] = clicks[2 * n + 1] = 32767;
  // Full-scale noise placed off the centre: every side band is kept.
  std::vector<int16_t> panned = noise;
  for (size_t n = 0; n < frames; ++n) panned[2 * n + 1] = static_cast<int16_t>(panned[2 * n] / 2);
  for (const QualityCase& c :
       {QualityCase{48000, 1, 160}, QualityCase{48000, 0, 24}, QualityCase{44100, 1, 24},
        QualityCase{44100, 1, 64}, QualityCase{16000, 1, 8}, QualityCase{24000, 2, 80},
        QualityCase{32000, 3, 320}}) {
    for (const std::vector<int16_t>* pcm : {&noise, &silence, &clicks, &panned}) {
      SCOPED_TRACE(describe(c));
      std::vector<int16_t> input = *pcm;
      if (c.mode == 3) input.resize(frames);
      expect_valid(code(quality_config(c.rate, c.mode, c.bitrate), input));
    }
  }
}

// --- The bits go into the audio ---

TEST(QualityCoder, StuffingStaysBelowTwoPercentAbove128k) {
  const std::vector<int16_t> pcm = music(44100, 2.0, 2, 0.5);
  for (int32_t total : {160, 192, 256, 320}) {
    SCOPED_TRACE(total);
    const Coded e = code(quality_config(44100, 1, total / 2), pcm);
    ASSERT_GT(e.need, 0);
    EXPECT_LT(stuffing_share(e), 0.02);
  }
}

TEST(QualityCoder, QuietPassageUsesStepsBelowTheReferenceFloor) {
  // -40 dBFS peaks at 320 kbit/s: the bits are used by finer steps than
  // global_gain 142, not stuffed.
  const Coded e = code(quality_config(44100, 1, 160), music(44100, 2.0, 2, 0.5, 0.01));
  const vt::Layer3StreamReport report = checked(e);
  int lowest = 255;
  for (const vt::Layer3FrameInfo& f : report.frames)
    for (int g = 0; g < f.granules; ++g)
      for (int c = 0; c < f.channels; ++c)
        if (f.gr[static_cast<size_t>(g)][static_cast<size_t>(c)].part2_3_length > 0)
          lowest =
              std::min(lowest, f.gr[static_cast<size_t>(g)][static_cast<size_t>(c)].global_gain);
  EXPECT_LT(lowest, 142);
  EXPECT_LT(stuffing_share(e), 0.02);
}

TEST(QualityCoder, DecodedNoiseFallsAsTheBitrateRises) {
  const std::vector<int16_t> pcm = music(44100, 1.5, 2, 0.5);
  const std::vector<double> left = channel_of(pcm, 2, 0);
  double previous = -100.0;
  for (int32_t total : {96, 128, 160, 192, 256, 320}) {
    SCOPED_TRACE(total);
    const vt::DecodedStream d =
        vt::decode_mpeg(code(quality_config(44100, 1, total / 2), pcm).stream);
    ASSERT_TRUE(d.ok);
    const double snr = vt::best_snr_db(left, channel_of(d.pcm, 2, 0), 2400);
    EXPECT_GT(snr, previous + 0.5);
    previous = snr;
  }
}

// --- The reservoir never starves a granule ---

// A voice-like tone after half a second of silence, at low bitrates: the
// silence fills the reservoir, the onset spends it, and no granule of the
// sustained sound after it may decode much below the input's level (a
// granule coded with no bits decodes as silence).
TEST(QualityCoder, NoGranuleStarvesAfterAnAttackSpendsTheReservoir) {
  for (const QualityCase c :
       {QualityCase{48000, 3, 32}, QualityCase{44100, 3, 40}, QualityCase{44100, 1, 32}}) {
    SCOPED_TRACE(describe(c));
    const int channels = c.mode == 3 ? 1 : 2;
    const size_t frames = static_cast<size_t>(c.rate) * 2;
    const size_t onset = static_cast<size_t>(c.rate) * 6 / 10;
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> pcm(frames * static_cast<size_t>(channels), 0);
    for (size_t n = onset; n < frames; ++n) {
      const double t = static_cast<double>(n - onset) / c.rate;
      double x = 0.0;
      for (int h = 1; h <= 15; ++h)
        x += 3900.0 / h *
             std::sin(2 * M_PI * 180.0 * h * t * (1.0 + 0.01 * std::sin(2 * M_PI * 5 * t)));
      x *= 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t);
      x += 650.0 * noise(rng);
      if (n - onset < 300)
        x += 16000.0 * noise(rng) * std::exp(-static_cast<double>(n - onset) / 60.0);
      for (int ch = 0; ch < channels; ++ch)
        pcm[n * channels + ch] = static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
    }
    const auto coded = first_channel_coded(quality_config(c.rate, c.mode, c.bitrate), pcm);
    const std::vector<double>& in = coded.first;
    const std::vector<double>& out = coded.second;
    ASSERT_FALSE(out.empty());
    double worst = 0.0;
    for (size_t s = onset + 576; s + 576 < frames; s += 576) {
      double ei = 0.0, eo = 0.0;
      for (size_t i = s; i < s + 576 && i + LAYER3_DECODED_DELAY < out.size(); ++i) {
        ei += in[i] * in[i];
        eo += out[i + LAYER3_DECODED_DELAY] * out[i + LAYER3_DECODED_DELAY];
      }
      worst = std::min(worst, 10.0 * std::log10((eo + 1.0) / (ei + 1.0)));
    }
    EXPECT_GT(worst, -6.0) << "a block decodes this many dB below the input";
  }
}

// A stream that starts loud is coded at the start as well as after it: the
// filterbank's fade-in before the first sample is no quiet part that a
// pre-echo guard must keep clean, and the first granules' demand sets no
// running mean that would starve the ones after them.
TEST(QualityCoder, TheStreamStartIsCodedLikeWhatFollows) {
  for (const QualityCase c :
       {QualityCase{44100, 1, 128}, QualityCase{48000, 3, 128}, QualityCase{22050, 1, 80}}) {
    SCOPED_TRACE(describe(c));
    const int channels = c.mode == 3 ? 1 : 2;
    // A steady chord over noise, loud from the first sample.
    const size_t frames = static_cast<size_t>(c.rate) * 3 / 2;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
    for (size_t n = 0; n < frames; ++n) {
      const double t = static_cast<double>(n) / c.rate;
      for (int ch = 0; ch < channels; ++ch) {
        double x = 200.0 * noise(rng);
        for (const double f : {196.0, 247.0, 294.0, 392.0})
          for (int h = 1; h <= 8; ++h) x += 1800.0 / h * std::sin(2 * M_PI * f * h * t + ch + h);
        pcm[n * static_cast<size_t>(channels) + static_cast<size_t>(ch)] =
            static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
      }
    }
    const auto coded = first_channel_coded(quality_config(c.rate, c.mode, c.bitrate), pcm);
    const std::vector<double>& in = coded.first;
    const std::vector<double>& out = coded.second;
    ASSERT_FALSE(out.empty());
    auto snr_db = [&](double from_s, double to_s) {
      double sig = 1.0, err = 1.0;
      for (size_t i = static_cast<size_t>(from_s * c.rate); i < static_cast<size_t>(to_s * c.rate);
           ++i) {
        const double diff = out[i + LAYER3_DECODED_DELAY] - in[i];
        sig += in[i] * in[i];
        err += diff * diff;
      }
      return 10.0 * std::log10(sig / err);
    };
    const double start = snr_db(0.02, 0.12);
    const double later = snr_db(0.5, 1.2);
    EXPECT_GT(start, later - 2.5) << "later " << later;
  }
}

// --- The stereo image ---

double correlation(const std::vector<double>& a, const std::vector<double>& b, size_t from) {
  double ab = 0.0, aa = 1e-9, bb = 1e-9;
  for (size_t i = from; i < std::min(a.size(), b.size()); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

TEST(QualityCoder, LeftOnlyStaysLeftOnly) {
  std::vector<int16_t> pcm = music(44100, 1.0, 2, 0.0);
  for (size_t i = 1; i < pcm.size(); i += 2) pcm[i] = 0;
  struct Case {
    int32_t mode, bitrate;  // 32 kbit/s per channel: intensity stereo in joint stereo
  };
  for (const Case c : {Case{0, 64}, Case{1, 64}, Case{1, 32}}) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.bitrate));
    const vt::DecodedStream d =
        vt::decode_mpeg(code(quality_config(44100, c.mode, c.bitrate), pcm).stream);
    ASSERT_TRUE(d.ok);
    double left = 0.0, right = 0.0;
    for (size_t i = 0; i + 1 < d.pcm.size(); i += 2) {
      left += static_cast<double>(d.pcm[i]) * d.pcm[i];
      right += static_cast<double>(d.pcm[i + 1]) * d.pcm[i + 1];
    }
    ASSERT_GT(left, 0.0);
    EXPECT_LT(right, 1e-6 * left);  // below -60 dB
  }
}

// Below 64 kbit/s per channel the high bands go as intensity stereo; each
// side keeps its own level there (the positions carry the balance).
TEST(QualityCoder, IntensityBandsKeepTheBalance) {
  std::vector<int16_t> pcm = music(44100, 1.0, 2, 0.0);
  // The right channel at a quarter of the left's amplitude (-12 dB).
  for (size_t i = 1; i < pcm.size(); i += 2) pcm[i] = static_cast<int16_t>(pcm[i] / 4);
  const Coded e = code(quality_config(44100, 1, 40), pcm);
  expect_valid(e);
  EXPECT_GT(checked(e).intensity_frames, 0);
  const Coded plain = code(quality_config(44100, 1, 80), pcm);
  EXPECT_EQ(checked(plain).intensity_frames, 0);
  const vt::DecodedStream d = vt::decode_mpeg(e.stream);
  ASSERT_TRUE(d.ok);
  double left = 0.0, right = 0.0;
  for (size_t i = 2 * 2400; i + 1 < d.pcm.size(); i += 2) {
    left += static_cast<double>(d.pcm[i]) * d.pcm[i];
    right += static_cast<double>(d.pcm[i + 1]) * d.pcm[i + 1];
  }
  EXPECT_NEAR(10.0 * std::log10(right / left), -12.0, 1.5);
}

// Left-to-right level difference (dB) of two channels in the bands
// [edges[k], edges[k + 1]) Hz, from Hann-windowed 512-point spectra summed
// over the signal (from sample `from`).
std::vector<double> band_level_difference(const std::vector<double>& l,
                                          const std::vector<double>& r, int rate, size_t from,
                                          const std::vector<double>& edges) {
  constexpr size_t N = 512;
  std::vector<double> el(edges.size() - 1, 1e-9), er(edges.size() - 1, 1e-9);
  for (size_t at = from; at + N <= std::min(l.size(), r.size()); at += N) {
    for (size_t k = 1; k < N / 2; ++k) {
      const double hz = static_cast<double>(k) * rate / N;
      size_t band = 0;
      while (band + 1 < edges.size() && hz >= edges[band + 1]) ++band;
      if (hz < edges[0] || band + 1 >= edges.size()) continue;
      double lre = 0.0, lim = 0.0, rre = 0.0, rim = 0.0;
      for (size_t n = 0; n < N; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (n + 0.5) / N);
        const double c = std::cos(2 * M_PI * k * n / N), si = std::sin(2 * M_PI * k * n / N);
        lre += w * l[at + n] * c;
        lim += w * l[at + n] * si;
        rre += w * r[at + n] * c;
        rim += w * r[at + n] * si;
      }
      el[band] += lre * lre + lim * lim;
      er[band] += rre * rre + rim * rim;
    }
  }
  std::vector<double> out;
  for (size_t b = 0; b < el.size(); ++b) out.push_back(10.0 * std::log10(el[b] / er[b]));
  return out;
}

// A source placed off the centre (the right channel a copy of the left, a
// few dB down) keeps its place in mid/side frames: the side channel, 11-15
// dB under the mid, carries the level difference and is neither dropped
// where the allowed noise would cover it nor coarsened by the granule's
// offset when bits are short. (Dropped, the 4.8 dB source at 192 kbit/s
// moved 0.8-1.7 dB towards the centre from 500 Hz to 8 kHz; following the
// offset, at 128 kbit/s the 4.8 dB one up to 3.8 dB, the 3 dB one up to
// 2.5 dB.)
TEST(QualityCoder, ASourceOffTheCentreKeepsItsPlace) {
  struct Case {
    int32_t bitrate;  // per channel
    double db, tolerance;
  };
  const int rate = 44100;
  const std::vector<double> edges = {500, 1000, 2000, 4000, 8000, 16000};
  for (const Case c : {Case{96, 4.8, 0.6}, Case{64, 4.8, 1.4}, Case{64, 3.0, 1.0}}) {
    SCOPED_TRACE(testing::Message() << c.bitrate << " kbit/s, " << c.db << " dB");
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double g = std::pow(10.0, -c.db / 20.0);
    std::vector<int16_t> pcm(2 * static_cast<size_t>(rate));
    double last = 0.0;
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      const double white = noise(rng);
      const double x = 3000.0 * (white - 0.7 * last);  // noise rising towards the high bands
      last = white;
      pcm[2 * i] = static_cast<int16_t>(std::lround(x));
      pcm[2 * i + 1] = static_cast<int16_t>(std::lround(g * x));
    }
    const Coded e = code(quality_config(rate, 1, c.bitrate), pcm);
    EXPECT_GT(checked(e).ms_frames, 0);
    const vt::DecodedStream d = vt::decode_mpeg(e.stream);
    ASSERT_TRUE(d.ok);
    const std::vector<double> coded =
        band_level_difference(channel_of(d.pcm, 2, 0), channel_of(d.pcm, 2, 1), rate, 4800, edges);
    for (size_t b = 0; b < coded.size(); ++b)
      EXPECT_NEAR(coded[b], c.db, c.tolerance) << edges[b] << " Hz";
  }
}

TEST(QualityCoder, WideStereoStaysWide) {
  const std::vector<int16_t> pcm = music(48000, 1.0, 2, 1.0);
  const double source = correlation(channel_of(pcm, 2, 0), channel_of(pcm, 2, 1), 0);
  ASSERT_LT(std::fabs(source), 0.2);
  for (int32_t total : {128, 192}) {
    SCOPED_TRACE(total);
    const vt::DecodedStream d =
        vt::decode_mpeg(code(quality_config(48000, 1, total / 2), pcm).stream);
    ASSERT_TRUE(d.ok);
    const double coded = correlation(channel_of(d.pcm, 2, 0), channel_of(d.pcm, 2, 1), 2400);
    EXPECT_LT(std::fabs(coded - source), 0.05);
    // Each side still carries its own signal.
    EXPECT_GT(vt::best_snr_db(channel_of(pcm, 2, 1), channel_of(d.pcm, 2, 1), 2400), 8.0);
  }
}

// --- Set-up ---

TEST(QualityCoder, BandwidthFollowsTheBitrate) {
  struct Case {
    int32_t channel_bitrate;
    int32_t low_hz, high_hz;
  };
  for (const Case& c : {Case{64, 16000, 18000}, Case{96, 18500, 19800}, Case{128, 19500, 20700}}) {
    SCOPED_TRACE(c.channel_bitrate);
    auto state = std::make_unique<Layer3State>();
    EncodeConfig effective;
    common::StreamParams params;
    ASSERT_GT(layer3_setup(*state, quality_config(44100, 1, c.channel_bitrate), params, effective),
              0);
    const int32_t hz = quality_stream(*state).coder.cutoff_line * 44100 / (2 * 576);
    EXPECT_GE(hz, c.low_hz);
    EXPECT_LE(hz, c.high_hz);
  }
}

namespace {
// A voice-like tone (harmonics of 170 Hz up to 4 kHz) over a noise that
// rises towards the high band, at `high` times its usual level.
std::vector<int16_t> voiced_with_air(int rate, double seconds, double high) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> out(frames);
  double w1 = 0.0, w2 = 0.0, phase = 0.0;
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double f = 170.0 * (1.0 + 0.01 * std::sin(2 * M_PI * 5.0 * t));
    phase += 2 * M_PI * f / rate;
    double v = 0.0;
    for (int h = 1; f * h < 4000.0; ++h) v += 3000.0 / h * std::sin(h * phase + h);
    const double white = noise(rng);
    v += high * 60.0 * (white - 2.0 * w1 + w2);  // second difference: +12 dB an octave
    w2 = w1;
    w1 = white;
    out[n] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return out;
}

}  // namespace

// At the MPEG-2 rates' lowest bitrates the signal chooses the bandwidth: a
// signal whose band above 6 kHz is weak (under a few per cent of its
// energy) decodes without it, a bright one keeps it, and so does the weak
// one when the bandwidth is asked for or the bitrate is higher.
TEST(QualityCoder, AWeakUpperBandIsLeftOutAtTheLowestMpeg2Bitrates) {
  constexpr int RATE = 24000;
  const std::vector<double> edges = {0.0, 5600.0, 6600.0, 10500.0};
  struct Case {
    const char* name;
    double high;        // level of the rising noise
    int32_t bitrate;    // kbit/s, mono
    int32_t bandwidth;  // Hz asked for; -1: the coder's own
    bool kept;          // the band above 6 kHz decodes
  };
  for (const Case& c : {Case{"weak", 0.3, 32, -1, false}, Case{"bright", 10.0, 32, -1, true},
                        Case{"weak, 11 kHz asked", 0.3, 32, 11000, true},
                        Case{"weak, 48 kbit/s", 0.3, 48, -1, true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> pcm = voiced_with_air(RATE, 6.0, c.high);
    EncodeConfig config = quality_config(RATE, 3, c.bitrate);
    config.bandwidth_hz = c.bandwidth;
    const auto [in, out] = first_channel_coded(config, pcm);
    ASSERT_FALSE(out.empty());
    const std::vector<double> ein = vt::band_energies(in, RATE, RATE, edges);
    const std::vector<double> eout = vt::band_energies(out, RATE, RATE, edges);
    const double share_db = 10.0 * std::log10(ein[2] / (ein[0] + ein[1] + ein[2]));
    if (c.high < 1.0) {
      EXPECT_LT(share_db, -28.0) << "the weak signal's upper band";
    } else {
      EXPECT_GT(share_db, -20.0) << "the bright signal's upper band";
    }
    const double kept_db = 10.0 * std::log10(eout[2] / ein[2]);
    if (c.kept) {
      EXPECT_GT(kept_db, -6.0);
    } else {
      EXPECT_LT(kept_db, -30.0);
    }
    // The band below keeps its energy either way.
    EXPECT_NEAR(10.0 * std::log10(eout[0] / ein[0]), 0.0, 1.0);
  }
}

// The choice follows the signal through the stream: a weak upper band for
// five seconds, then a bright one; the band is left out while it is weak and
// decodes again about a second after it turns bright.
TEST(QualityCoder, TheChosenBandFollowsTheSignal) {
  constexpr int RATE = 24000;
  const std::vector<double> edges = {0.0, 5600.0, 6600.0, 10500.0};
  std::vector<int16_t> pcm = voiced_with_air(RATE, 5.0, 0.3);
  const std::vector<int16_t> bright = voiced_with_air(RATE, 5.0, 10.0);
  pcm.insert(pcm.end(), bright.begin(), bright.end());
  const auto coded = first_channel_coded(quality_config(RATE, 3, 32), pcm);
  const std::vector<double>& in = coded.first;
  const std::vector<double>& out = coded.second;
  ASSERT_GE(out.size(), in.size());
  const auto upper_db = [&](size_t from, size_t to) {
    const std::vector<double> a(in.begin() + static_cast<std::ptrdiff_t>(from),
                                in.begin() + static_cast<std::ptrdiff_t>(to));
    const std::vector<double> b(out.begin() + static_cast<std::ptrdiff_t>(from),
                                out.begin() + static_cast<std::ptrdiff_t>(to));
    return 10.0 * std::log10(vt::band_energies(b, RATE, 0, edges)[2] /
                             vt::band_energies(a, RATE, 0, edges)[2]);
  };
  EXPECT_LT(upper_db(1 * RATE, 5 * RATE), -30.0) << "while the upper band is weak";
  EXPECT_GT(upper_db(7 * RATE, 10 * RATE - 2048), -6.0) << "after it turns bright";
}

// The split search over every region split the side information allows
// (per-band prefix sums) finds what pricing every split from the lines
// finds, never costs more than the layout it refines, and its bits are the
// bits written. Spectra: decaying magnitudes from a few hundred (escape
// tables) or a few units down to zeros, at every sampling rate.
TEST(QualityCoder, SplitSearchMatchesItsPlainTwin) {
  std::mt19937 rng(21);
  int refined = 0;
  for (const int32_t rate : {44100, 48000, 32000, 22050, 24000, 16000}) {
    auto state = std::make_unique<Layer3State>();
    common::StreamParams params;
    EncodeConfig effective;
    ASSERT_GT(layer3_setup(*state, quality_config(rate, 1, 96), params, effective), 0);
    const QualityState& q = quality_stream(*state).coder;
    for (int trial = 0; trial < 300; ++trial) {
      QualityChannel ch;
      ch.bands = q.bands;
      ch.block_type = 0;
      const double top = trial % 3 == 0 ? 400.0 : trial % 3 == 1 ? 20.0 : 3.0;
      const double decay = std::uniform_real_distribution<double>(2.0, 9.0)(rng);
      const int32_t end = q.band_start[static_cast<size_t>(q.bands)];
      for (int32_t i = 0; i < end; ++i) {
        const double scale = top * std::exp(-decay * i / end);
        ch.result.ix[static_cast<size_t>(i)] =
            std::min(MAX_CODABLE_MAGNITUDE,
                     static_cast<int>(std::exponential_distribution<double>(1.0 / scale)(rng)));
        ch.signs[static_cast<size_t>(i)] = static_cast<uint8_t>(rng() & 1);
      }
      ch.result.huffman_bits = quality_huffman(q, ch);
      const int32_t layout_bits = ch.result.huffman_bits;
      QualityChannel plain = ch;
      const int32_t fast_bits = quality_huffman_best_split(q, ch, false);
      EXPECT_EQ(fast_bits, quality_huffman_best_split(q, plain, true));
      EXPECT_EQ(ch.result.info.region0_count, plain.result.info.region0_count);
      EXPECT_EQ(ch.result.info.region1_count, plain.result.info.region1_count);
      EXPECT_EQ(ch.result.info.table_select, plain.result.info.table_select);
      EXPECT_LE(fast_bits, layout_bits);
      refined += fast_bits < layout_bits ? 1 : 0;
      std::vector<uint8_t> buffer(4096);
      Layer3BitWriter w;
      writer_reset(w, buffer.data());
      EXPECT_EQ(write_huffman(w, ch.result.info, ch.result.ix, ch.signs), fast_bits);
    }
  }
  EXPECT_GT(refined, 200);  // the search finds cheaper splits, not only the layout's
}

// A whole stream coded with the split search's plain twin (every split
// priced from the lines) is the same stream, at both versions.
TEST(QualityCoder, PlainSplitSearchCodesTheSameStream) {
  for (const int32_t rate : {44100, 22050}) {
    SCOPED_TRACE(rate);
    const std::vector<int16_t> pcm = music(rate, 0.5, 2, 0.5);
    const EncodeConfig config = quality_config(rate, 1, 80);
    auto state = std::make_unique<Layer3State>();
    common::StreamParams params;
    EncodeConfig effective;
    const int32_t need = layer3_setup(*state, config, params, effective);
    ASSERT_GT(need, 0);
    quality_stream(*state).test.plain_split_search = true;
    const std::vector<uint8_t> plain = test::run_calls(*state, need, pcm).stream;
    EXPECT_EQ(plain, code(config, pcm).stream);
  }
}

TEST(QualityCoder, WithoutTheFieldTheReferenceCoderRuns) {
  const std::vector<int16_t> pcm = music(44100, 0.5, 2, 0.5);
  EncodeConfig reference = quality_config(44100, 1, 64);
  reference.quality = 0;
  EncodeConfig plain;
  plain.sample_rate = 44100;
  plain.mode = 1;
  plain.bitrate = 64;
  const Coded a = code(reference, pcm);
  EXPECT_EQ(a.stream, code(plain, pcm).stream);
  EXPECT_NE(a.stream, code(quality_config(44100, 1, 64), pcm).stream);
}

}  // namespace
}  // namespace velqa::layer3
