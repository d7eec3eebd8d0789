// Layer III quality coder streams with block switching: forced
// start/short/stop patterns at every version and mode decode in libmpg123
// with the quality of long blocks and keep the side-information and
// window-sequence rules; with the attack detector, clicks switch, the
// switched stream has less pre-echo, and steady music stays in long blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "layer3/layer3.h"
#include "layer3/layer3_calls.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/quality_state.h"
#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"

namespace velqa::layer3 {
namespace {

namespace vt = ::velqa::test;

enum class Switching { kOff, kForced, kDetector, kDetectorNoHeadroom };

// Forced pattern by granule number n of the stream: attacks ahead of
// granules 1 and 7..9 of every twelve (short granules 2 and 8..10).
bool forced_attacks(Layer3State& s, int32_t, int32_t) {
  const int64_t n = quality_stream(s).blocks.channel_granules / s.setup.channels;
  const int64_t m = n % 12;
  return m == 1 || (m >= 7 && m <= 9);
}

// Block switching off: no attack anywhere, every granule long.
bool no_attacks(Layer3State&, int32_t, int32_t) { return false; }

struct Encoded {
  std::vector<uint8_t> stream;
  int64_t short_granules = 0;
  int64_t granules = 0;
  int32_t dropped = 0;
};

// The quality coder with its block switching on (the detector or a forced
// pattern) or off.
Encoded encode(const EncodeConfig& config, std::vector<int16_t> pcm, Switching mode) {
  Encoded e;
  auto state = std::make_unique<Layer3State>();
  common::StreamParams params;
  EncodeConfig effective;
  const int32_t need = layer3_setup(*state, config, params, effective);
  EXPECT_GT(need, 0);
  if (need <= 0) return e;
  QualityStream& qs = quality_stream(*state);
  if (mode == Switching::kOff) qs.test.attack_source = no_attacks;
  if (mode == Switching::kForced) qs.test.attack_source = forced_attacks;
  qs.test.no_headroom = mode == Switching::kDetectorNoHeadroom;
  e.stream = test::run_calls(*state, need, std::move(pcm)).stream;
  e.short_granules = qs.blocks.short_channel_granules;
  e.granules = qs.blocks.channel_granules;
  e.dropped = state->dropped_frames;
  return e;
}

// Harmonic voices with vibrato, soft noise and a few plucked onsets;
// channels differ a little.
std::vector<int16_t> test_music(int rate, size_t frames, int channels, bool plucks) {
  std::mt19937 rng(21);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<int16_t> out(frames * static_cast<size_t>(channels));
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    double x[2] = {0.0, 0.0};
    for (int c = 0; c < 2; ++c) {
      for (double f0 : {220.0 + 10 * c, 330.0, 880.0}) {
        const double f = f0 * (1.0 + 0.003 * std::sin(2 * M_PI * 5.0 * t));
        for (int h = 1; h <= 6; ++h)
          if (f * h < rate * 0.45) x[c] += 2500.0 / h * std::sin(2 * M_PI * f * h * t + h);
      }
      x[c] += 100.0 * noise(rng);
      if (plucks) {
        const double since = std::fmod(t, 0.37);
        if (since < 0.1) x[c] += 9000.0 * std::exp(-since * 60.0) * noise(rng);
      }
    }
    for (int c = 0; c < channels; ++c) {
      const double v = channels == 1 ? 0.5 * (x[0] + x[1]) : x[c];
      out[n * channels + c] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
  }
  return out;
}

std::vector<double> channel_of(const std::vector<int16_t>& pcm, int channels, int c) {
  std::vector<double> out(pcm.size() / static_cast<size_t>(channels));
  for (size_t i = 0; i < out.size(); ++i) out[i] = pcm[i * channels + c];
  return out;
}

struct Case {
  int rate, mode, bitrate;
};

EncodeConfig make_config(const Case& c) {
  EncodeConfig config;
  config.sample_rate = c.rate;
  config.mode = c.mode;
  config.bitrate = c.bitrate;
  config.quality = 1;
  return config;
}

// Decodes and returns the SNR of the worse channel (dB) and the checker report.
double decoded_snr(const Encoded& e, const std::vector<int16_t>& pcm, int channels, int rate,
                   vt::Layer3StreamReport* report) {
  vt::Layer3CheckOptions options;
  options.allow_block_switching = true;
  options.expect_encoder_rules = false;  // the quality coder makes its own choices
  *report = vt::check_layer3_stream(e.stream, options);
  const vt::DecodedStream d = vt::decode_mpeg(e.stream);
  EXPECT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.errors, 0) << d.log;
  EXPECT_EQ(d.rate, rate);
  if (d.channels != channels) return -100.0;
  double worst = 1000.0;
  for (int c = 0; c < channels; ++c) {
    worst = std::min(
        worst, vt::best_snr_db(channel_of(pcm, channels, c), channel_of(d.pcm, channels, c), 2400));
  }
  return worst;
}

TEST(SwitchedStreams, ForcedShortBlocksDecodeAsWellAsLongBlocks) {
  const Case cases[] = {
      {44100, 1, 64}, {48000, 2, 96}, {32000, 3, 48}, {22050, 1, 32},
      {24000, 0, 40}, {16000, 3, 16}, {44100, 1, 48}, {32000, 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " mode " + std::to_string(c.mode) +
                 " bitrate " + std::to_string(c.bitrate));
    const int channels = c.mode == 3 ? 1 : 2;
    const std::vector<int16_t> pcm =
        test_music(c.rate, static_cast<size_t>(c.rate), channels, false);
    // Long blocks only for comparison (the quality coder with its switching off).
    const Encoded plain = encode(make_config(c), pcm, Switching::kOff);
    const Encoded forced = encode(make_config(c), pcm, Switching::kForced);
    EXPECT_EQ(forced.dropped, 0);
    EXPECT_GT(forced.short_granules, forced.granules / 5);
    vt::Layer3StreamReport plain_report, forced_report;
    const double snr_plain = decoded_snr(plain, pcm, channels, c.rate, &plain_report);
    const double snr_forced = decoded_snr(forced, pcm, channels, c.rate, &forced_report);
    EXPECT_TRUE(forced_report.ok) << vt::layer3_report_text(forced_report);
    if (c.mode == 1 && c.rate >= 32000 && c.bitrate < 64) {
      // Intensity frames around short granules (their second channel marks
      // its empty bands as illegal positions).
      EXPECT_GT(forced_report.intensity_frames, 0);
    }
    EXPECT_GT(forced_report.block_type_granules[1], 0);
    EXPECT_GT(forced_report.block_type_granules[2], 0);
    EXPECT_GT(forced_report.block_type_granules[3], 0);
    EXPECT_GT(snr_forced, c.bitrate >= 24 ? 6.0 : 3.0) << "plain " << snr_plain;
    EXPECT_GT(snr_forced, snr_plain - 6.0) << "plain " << snr_plain;
  }
}

// A quiet tone with clicks (decaying noise bursts) at the given samples.
std::vector<int16_t> clicks_over_tone(int rate, const std::vector<size_t>& clicks, size_t n,
                                      unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<int16_t> pcm(2 * n);
  for (size_t i = 0; i < n; ++i) {
    double x = 300.0 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate);
    for (size_t c : clicks) {
      if (i >= c && i < c + 600)
        x += 12000.0 * std::exp(-static_cast<double>(i - c) / 120.0) * noise(rng);
    }
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
  }
  return pcm;
}

// Error from `far` to `near` samples before each click against the signal
// there (dB), in the first channel of the decoded stream.
double error_before_clicks(const Encoded& e, const std::vector<int16_t>& pcm,
                           const std::vector<size_t>& clicks, size_t far, size_t near) {
  const vt::DecodedStream d = vt::decode_mpeg(e.stream);
  EXPECT_TRUE(d.ok);
  const std::vector<double> ref = channel_of(pcm, 2, 0);
  const std::vector<double> dec = channel_of(d.pcm, 2, 0);
  double err = 0.0, sig = 0.0;
  for (size_t c : clicks) {
    for (size_t i = c - far; i < c - near; ++i) {
      const size_t j = i + static_cast<size_t>(LAYER3_DECODED_DELAY);
      if (j >= dec.size()) continue;
      err += (dec[j] - ref[i]) * (dec[j] - ref[i]);
      sig += ref[i] * ref[i];
    }
  }
  return 10.0 * std::log10((err + 1.0) / (sig + 1.0));
}

// Clicks over a quiet tone: the detector switches at the clicks, and the
// error from 10 ms to 4.4 ms before each click (beyond the half of a short
// window that holds the click) falls far below that of long blocks.
TEST(SwitchedStreams, ClicksSwitchAndLosePreEcho) {
  const int rate = 44100;
  const size_t n = static_cast<size_t>(rate) * 2;
  std::vector<size_t> clicks;
  for (size_t at = 9000; at + 2000 < n; at += 11025) clicks.push_back(at);
  const std::vector<int16_t> pcm = clicks_over_tone(rate, clicks, n, 4);
  EncodeConfig config;
  config.bitrate = 64;
  config.quality = 1;
  const Encoded off = encode(config, pcm, Switching::kOff);
  const Encoded on = encode(config, pcm, Switching::kDetector);
  EXPECT_GE(on.short_granules, 2 * static_cast<int64_t>(clicks.size()));  // both channels
  EXPECT_LE(on.short_granules, 8 * static_cast<int64_t>(clicks.size()));
  vt::Layer3CheckOptions options;
  options.allow_block_switching = true;
  options.expect_encoder_rules = false;
  const vt::Layer3StreamReport report = vt::check_layer3_stream(on.stream, options);
  EXPECT_TRUE(report.ok) << vt::layer3_report_text(report);
  const double before_off = error_before_clicks(off, pcm, clicks, 441, 192);
  const double before_on = error_before_clicks(on, pcm, clicks, 441, 192);
  EXPECT_LT(before_on, before_off - 3.0) << "long blocks " << before_off;
}

// Clicks every eight calls over a quiet tone, at `offset` samples into
// their call.
std::vector<size_t> clicks_at_offset(size_t offset) {
  std::vector<size_t> clicks;
  for (size_t k = 0; k < 24; ++k) clicks.push_back(1152 * (8 + 8 * k) + offset);
  return clicks;
}

// The error 16 to 36 ms before the clicks (800 to 350 samples at 22.05 kHz)
// is the part of a start window's long slope that a short window before the
// click does not reach.
struct EarlyClickCase {
  int rate;
  int32_t kbps;  // per channel
  size_t offset;
  double most_db;
};

// A click in the first samples of a call lies in no start window. Its short
// granule's start block belongs to the call before; the coder holds a call
// back, so the detector finds the click while that call is still to code.
// Before, the start window's falling tail held part of the click and its
// noise spread over the long slope before it: -5.9 to -26.2 dB here.
TEST(SwitchedStreams, AClickEarlyInItsCallLiesInNoStartWindow) {
  for (const EarlyClickCase c :
       {EarlyClickCase{44100, 48, 0, -30.0}, EarlyClickCase{44100, 64, 64, -30.0},
        EarlyClickCase{22050, 32, 0, -30.0}, EarlyClickCase{22050, 48, 64, -30.0}}) {
    SCOPED_TRACE(testing::Message()
                 << c.rate << " Hz, " << c.kbps << " kbit/s per channel, offset " << c.offset);
    const std::vector<size_t> clicks = clicks_at_offset(c.offset);
    const std::vector<int16_t> pcm = clicks_over_tone(c.rate, clicks, clicks.back() + 12000, 5);
    const Encoded e = encode(make_config({c.rate, 1, c.kbps}), pcm, Switching::kDetector);
    EXPECT_LT(error_before_clicks(e, pcm, clicks, 800, 350), c.most_db);
  }
}

// MPEG-2 at 22.05 kHz: a click 704 samples into its call still leaves part
// of itself in the start window before its short granule (the window
// sequence cannot put it in an earlier one without a late short granule).
// The start and short granules of an attack may spend the whole reservoir
// (one granule's frame holds less than a mean share of it): before, with
// 3/5 of it, -22.0 dB at 32 kbit/s per channel and -28.6 dB at 48.
TEST(SwitchedStreams, AttacksAtHalfRatesSpendTheWholeReservoir) {
  for (const EarlyClickCase c :
       {EarlyClickCase{22050, 32, 704, -26.0}, EarlyClickCase{22050, 48, 704, -29.5}}) {
    SCOPED_TRACE(testing::Message() << c.kbps << " kbit/s per channel");
    const std::vector<size_t> clicks = clicks_at_offset(c.offset);
    const std::vector<int16_t> pcm = clicks_over_tone(c.rate, clicks, clicks.back() + 12000, 5);
    const Encoded e = encode(make_config({c.rate, 1, c.kbps}), pcm, Switching::kDetector);
    EXPECT_LT(error_before_clicks(e, pcm, clicks, 800, 350), c.most_db);
  }
}

// Clicks at every 32-sample offset of a call: each lies inside the windows
// of a short granule. The analysis filterbank puts input sample n in subband
// slot (n + 208) / 32 and granule k's short windows cover slots 18 k - 12 ..
// 18 k + 11, so input samples 576 k - 592 to 576 k + 175. Start granules
// before the clicks cost less than the short granules that hold them (their
// windows end before the click, so they have no pre-echo to pay for).
TEST(SwitchedStreams, EveryClickLiesInTheWindowsOfAShortGranule) {
  for (const int rate : {44100, 22050}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    std::vector<size_t> clicks;
    for (size_t k = 0; k < 36; ++k) clicks.push_back(20000 + k * (8 * 1152 + 32));
    const std::vector<int16_t> pcm = clicks_over_tone(rate, clicks, clicks.back() + 20000, 6);
    const Encoded e =
        encode(make_config({rate, 1, rate == 44100 ? 64 : 32}), pcm, Switching::kDetector);
    vt::Layer3CheckOptions options;
    options.allow_block_switching = true;
    options.expect_encoder_rules = false;
    const vt::Layer3StreamReport report = vt::check_layer3_stream(e.stream, options);
    ASSERT_TRUE(report.ok) << vt::layer3_report_text(report);
    std::vector<int64_t> short_granules;
    std::array<double, 4> bits{}, count{};
    int64_t k = 0;
    for (const vt::Layer3FrameInfo& f : report.frames) {
      for (int g = 0; g < f.granules; ++g, ++k) {
        const vt::Layer3GranuleSide& side = f.gr[static_cast<size_t>(g)][0];
        if (side.block_type == kShortBlock) short_granules.push_back(k);
        bits[static_cast<size_t>(side.block_type)] += side.part2_3_length;
        count[static_cast<size_t>(side.block_type)] += 1.0;
      }
    }
    for (size_t c : clicks) {
      const auto at = static_cast<int64_t>(c);
      const bool held = std::any_of(short_granules.begin(), short_granules.end(), [&](int64_t g) {
        return at >= 576 * g - 592 && at < 576 * g + 176;
      });
      EXPECT_TRUE(held) << "click at " << c << " (offset " << c % 1152 << " in its call)";
    }
    ASSERT_GT(count[kStartBlock], 0.0);
    ASSERT_GT(count[kShortBlock], 0.0);
    EXPECT_LT(bits[kStartBlock] / count[kStartBlock], bits[kShortBlock] / count[kShortBlock]);
  }
}

// A stream that starts loud starts with long blocks: the jump from the
// silence before the first sample is no attack (its pre-echo would lie
// before the stream, and the reservoir is still empty).
TEST(SwitchedStreams, TheStreamStartIsNoAttack) {
  const int rate = 44100;
  const size_t n = static_cast<size_t>(rate);
  std::mt19937 rng(8);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<int16_t> pcm(2 * n);
  for (size_t i = 0; i < 2 * n; ++i)
    pcm[i] = static_cast<int16_t>(std::clamp(std::lround(6000.0 * noise(rng)), -32768L, 32767L));
  const Encoded e = encode(make_config({rate, 1, 96}), pcm, Switching::kDetector);
  EXPECT_GT(e.granules, 0);
  EXPECT_EQ(e.short_granules, 0);
}

// Kick drums: a loud low sweep after near silence. The short granule at the
// onset must not code its loudest lines finer than the Huffman tables reach
// (they clipped to the largest magnitude: the decoded kick was off by most
// of full scale).
TEST(SwitchedStreams, LoudBassAttacksDecodeUnclipped) {
  struct KickCase {
    int rate, mode, bitrate;
  };
  for (const KickCase k : {KickCase{44100, 1, 32}, KickCase{44100, 1, 160}, KickCase{44100, 0, 96},
                           KickCase{22050, 1, 48}, KickCase{48000, 3, 96}}) {
    SCOPED_TRACE(testing::Message() << k.rate << " Hz, mode " << k.mode << ", " << k.bitrate);
    const int channels = k.mode == 3 ? 1 : 2;
    const size_t n = static_cast<size_t>(k.rate) * 2;
    std::vector<int16_t> pcm(n * static_cast<size_t>(channels));
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / k.rate;
      double x = 30.0 * noise(rng);
      for (double onset : {0.5, 1.2}) {
        if (t < onset) continue;
        const double m = t - onset;
        const double f = 60.0 + 200.0 * std::exp(-30.0 * m);
        x += 27800.0 * std::exp(-8.0 * m) * std::sin(2 * M_PI * f * m);
        if (m < 64.0 / k.rate) x += 3000.0 * noise(rng);
      }
      for (int c = 0; c < channels; ++c) {
        const double v = c == 0 ? x : 0.95 * x;
        pcm[i * channels + c] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
      }
    }
    EncodeConfig config = make_config({k.rate, k.mode, k.bitrate});
    config.filter_select = 0;  // no input filter: the decoded signal is the input's
    // Nor the headroom limiter, which lowers the kicks' level.
    const Encoded e = encode(config, pcm, Switching::kDetectorNoHeadroom);
    EXPECT_GT(e.short_granules, 0);
    const vt::DecodedStream d = vt::decode_mpeg(e.stream);
    ASSERT_TRUE(d.ok) << d.log;
    ASSERT_EQ(d.channels, channels);
    for (int c = 0; c < channels; ++c) {
      const std::vector<double> ref = channel_of(pcm, channels, c);
      const std::vector<double> dec = channel_of(d.pcm, channels, c);
      double worst = 0.0;
      for (size_t i = 0; i + LAYER3_DECODED_DELAY < dec.size() && i < ref.size(); ++i)
        worst = std::max(worst, std::fabs(dec[i + LAYER3_DECODED_DELAY] - ref[i]));
      EXPECT_LT(worst, 0.25 * 32768.0) << "channel " << c;
      EXPECT_GT(vt::best_snr_db(ref, dec, 2400), 25.0) << "channel " << c;
    }
  }
}

// Dual channel with clicks in one channel only: the quality coder codes both
// channels of a granule together and switches them together; the quiet
// channel decodes as well as without block switching.
TEST(SwitchedStreams, DualChannelWithClicksInOneChannel) {
  const int rate = 44100;
  const size_t n = static_cast<size_t>(rate) * 2;
  std::vector<int16_t> pcm(2 * n);
  std::mt19937 rng(6);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double click = 0.0;
    const size_t since = i % 9000;
    if (since < 500) click = 10000.0 * std::exp(-static_cast<double>(since) / 100.0) * noise(rng);
    pcm[2 * i] = static_cast<int16_t>(std::lround(200.0 * std::sin(2 * M_PI * 300.0 * t) + click));
    pcm[2 * i + 1] = static_cast<int16_t>(std::lround(6000.0 * std::sin(2 * M_PI * 523.0 * t)));
  }
  EncodeConfig config;
  config.mode = 2;
  config.bitrate = 64;
  config.quality = 1;
  const Encoded off = encode(config, pcm, Switching::kOff);
  const Encoded on = encode(config, pcm, Switching::kDetector);
  EXPECT_GT(on.short_granules, 0);
  EXPECT_EQ(on.short_granules % 2, 0);  // both channels switch together
  vt::Layer3CheckOptions options;
  options.allow_block_switching = true;
  options.expect_encoder_rules = false;
  const vt::Layer3StreamReport report = vt::check_layer3_stream(on.stream, options);
  EXPECT_TRUE(report.ok) << vt::layer3_report_text(report);
  const vt::DecodedStream d_on = vt::decode_mpeg(on.stream);
  const vt::DecodedStream d_off = vt::decode_mpeg(off.stream);
  ASSERT_EQ(d_on.channels, 2);
  ASSERT_EQ(d_off.channels, 2);
  const double snr_on = vt::best_snr_db(channel_of(pcm, 2, 1), channel_of(d_on.pcm, 2, 1), 2400);
  const double snr_off = vt::best_snr_db(channel_of(pcm, 2, 1), channel_of(d_off.pcm, 2, 1), 2400);
  EXPECT_GT(snr_on, snr_off - 3.0) << "long blocks " << snr_off;
  EXPECT_GT(snr_on, 15.0);
}

// Steady music keeps long blocks (after its onset).
TEST(SwitchedStreams, SteadyMusicStaysLong) {
  const std::vector<int16_t> pcm = test_music(44100, 44100 * 2, 2, false);
  EncodeConfig config;
  config.bitrate = 64;
  config.quality = 1;
  const Encoded on = encode(config, pcm, Switching::kDetector);
  EXPECT_LE(on.short_granules, 2);  // at most the onset from silence
}

}  // namespace
}  // namespace velqa::layer3
