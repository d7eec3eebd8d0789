// MPEG-2 (16, 22.05, 24 kHz) joint-stereo Layer III streams decoded by
// libmpg123 and, when it is installed, by ffmpeg: identical channels keep
// their level, and a one-sided signal stays one-sided in the mid/side region.
// In the intensity region a one-sided signal reaches the other side at the
// attenuation of the largest intensity position used (6: -9 dB).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "layer3/layer3.h"
#include "layer3/layer3_state.h"
#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"

namespace velqa::layer3 {
namespace {

namespace vt = ::velqa::test;

// Codes interleaved stereo PCM (zero-padded to whole calls) and flushes.
std::vector<uint8_t> encode(const EncodeConfig& config, std::vector<int16_t> pcm) {
  auto state = std::make_unique<Layer3State>();
  common::StreamParams params;
  EncodeConfig effective;
  const int32_t need = layer3_setup(*state, config, params, effective);
  EXPECT_GT(need, 0);
  if (need <= 0) return {};
  EXPECT_EQ(params.mode, 1);
  const size_t call_samples = static_cast<size_t>(need) / 2;
  pcm.resize((pcm.size() + call_samples - 1) / call_samples * call_samples, 0);
  std::vector<uint8_t> input(static_cast<size_t>(need));
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  std::vector<uint8_t> stream;
  for (size_t at = 0; at < pcm.size(); at += call_samples) {
    for (size_t i = 0; i < call_samples; ++i) {
      const uint16_t v = static_cast<uint16_t>(pcm[at + i]);
      input[2 * i] = static_cast<uint8_t>(v & 0xFF);
      input[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    const uint32_t n = produced_bytes(layer3_frame_coder(*state, input.data(), out.data()));
    stream.insert(stream.end(), out.begin(), out.begin() + n);
  }
  for (uint32_t n; (n = layer3_flush(*state, out.data())) != 0;) {
    stream.insert(stream.end(), out.begin(), out.begin() + n);
  }
  return stream;
}

enum class Sides { kBoth, kLeftOnly, kRightOnly };

const char* sides_name(Sides s) {
  return s == Sides::kBoth ? "L = R" : s == Sides::kLeftOnly ? "left only" : "right only";
}

constexpr double AMPLITUDE = 8000.0;

std::vector<int16_t> tone(int rate, double freq, Sides sides) {
  const std::vector<int16_t> mono = vt::sine(freq, AMPLITUDE, rate, static_cast<size_t>(rate), 1);
  std::vector<int16_t> pcm(2 * mono.size(), 0);
  for (size_t i = 0; i < mono.size(); ++i) {
    if (sides != Sides::kRightOnly) pcm[2 * i] = mono[i];
    if (sides != Sides::kLeftOnly) pcm[2 * i + 1] = mono[i];
  }
  return pcm;
}

// RMS level of each decoded channel over the middle half, in dB relative to
// the input tone (amplitude AMPLITUDE).
struct Levels {
  double left = 0.0, right = 0.0;
};
Levels levels_db(const std::vector<int16_t>& pcm) {
  const size_t frames = pcm.size() / 2;
  double e[2] = {0.0, 0.0};
  for (size_t i = frames / 4; i < 3 * frames / 4; ++i) {
    for (int c = 0; c < 2; ++c) e[c] += static_cast<double>(pcm[2 * i + c]) * pcm[2 * i + c];
  }
  const double n = static_cast<double>(3 * frames / 4 - frames / 4);
  const double ref = AMPLITUDE * AMPLITUDE / 2.0;
  auto db = [&](double energy) { return 10.0 * std::log10(energy / n / ref + 1e-30); };
  return {db(e[0]), db(e[1])};
}

bool ffmpeg_present() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Decodes with `ffmpeg -v error -i file -f s16le -`; empty on failure.
std::vector<int16_t> decode_ffmpeg(const std::vector<uint8_t>& stream, const std::string& tag) {
  const std::string path =
      testing::TempDir() + "velqa_mpeg2_joint_" + tag + "_" + std::to_string(getpid()) + ".mp3";
  vt::write_file(path, stream);
  std::vector<int16_t> pcm;
  FILE* p = popen(("ffmpeg -v error -i '" + path + "' -f s16le -").c_str(), "r");
  if (p == nullptr) return pcm;
  unsigned char b[2];
  while (std::fread(b, 1, 2, p) == 2) {
    pcm.push_back(static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8))));
  }
  const int status = pclose(p);
  std::remove(path.c_str());
  if (status != 0) pcm.clear();
  return pcm;
}

struct ToneCase {
  int rate;
  int32_t bitrate;  // per channel; -1: the encoder's choice
  double freq;
  bool intensity_region;  // the tone lies above the stereo region
};

std::string case_tag(const ToneCase& tc, Sides s) {
  return std::to_string(tc.rate) + "_" + std::to_string(tc.bitrate) + "_" +
         std::to_string(static_cast<int>(tc.freq)) + "_" + std::to_string(static_cast<int>(s));
}

// The loud side within 0.5 dB; the silent side below -30 dB in the stereo
// region and attenuated by at least 8 dB (design: 9 dB) in the intensity region.
void check_levels(const Levels& l, Sides s, bool intensity_region) {
  const double silent_limit = intensity_region ? -8.0 : -30.0;
  if (s != Sides::kRightOnly) {
    EXPECT_NEAR(l.left, 0.0, 0.5);
  } else {
    EXPECT_LT(l.left, silent_limit);
  }
  if (s != Sides::kLeftOnly) {
    EXPECT_NEAR(l.right, 0.0, 0.5);
  } else {
    EXPECT_LT(l.right, silent_limit);
  }
}

const ToneCase CASES[] = {
    {16000, -1, 1000.0, false}, {22050, -1, 1000.0, false}, {24000, -1, 1000.0, false},
    {16000, 16, 500.0, false},  {22050, 32, 2000.0, false}, {24000, 12, 700.0, false},
    {22050, -1, 5000.0, true},  {24000, -1, 7000.0, true},
};

TEST(Mpeg2JointStereo, TonesKeepTheirLevelAndSideInLibmpg123) {
  for (const ToneCase& tc : CASES) {
    for (Sides s : {Sides::kBoth, Sides::kLeftOnly, Sides::kRightOnly}) {
      SCOPED_TRACE(testing::Message() << tc.rate << " Hz, bitrate " << tc.bitrate << ", " << tc.freq
                                      << " Hz, " << sides_name(s));
      EncodeConfig config;
      config.sample_rate = tc.rate;
      config.bitrate = tc.bitrate;
      const std::vector<uint8_t> stream = encode(config, tone(tc.rate, tc.freq, s));
      const vt::Layer3StreamReport report = vt::check_layer3_stream(stream);
      ASSERT_TRUE(report.ok) << vt::layer3_report_text(report);
      ASSERT_FALSE(report.frames.empty());
      EXPECT_EQ(report.frames[0].header.id, 0);
      const vt::DecodedStream d = vt::decode_mpeg(stream);
      ASSERT_TRUE(d.ok) << d.log;
      ASSERT_EQ(d.channels, 2);
      EXPECT_EQ(d.errors, 0);
      const Levels l = levels_db(d.pcm);
      SCOPED_TRACE(testing::Message() << "decoded L " << l.left << " dB, R " << l.right << " dB");
      check_levels(l, s, tc.intensity_region);
    }
  }
}

TEST(Mpeg2JointStereo, TonesKeepTheirLevelAndSideInFfmpeg) {
  if (!ffmpeg_present()) GTEST_SKIP() << "ffmpeg is not installed";
  for (const ToneCase& tc : CASES) {
    for (Sides s : {Sides::kBoth, Sides::kLeftOnly, Sides::kRightOnly}) {
      SCOPED_TRACE(testing::Message() << tc.rate << " Hz, bitrate " << tc.bitrate << ", " << tc.freq
                                      << " Hz, " << sides_name(s));
      EncodeConfig config;
      config.sample_rate = tc.rate;
      config.bitrate = tc.bitrate;
      const std::vector<uint8_t> stream = encode(config, tone(tc.rate, tc.freq, s));
      const std::vector<int16_t> pcm = decode_ffmpeg(stream, case_tag(tc, s));
      ASSERT_GT(pcm.size(), static_cast<size_t>(tc.rate));  // about one second, two channels
      const Levels l = levels_db(pcm);
      SCOPED_TRACE(testing::Message() << "decoded L " << l.left << " dB, R " << l.right << " dB");
      check_levels(l, s, tc.intensity_region);
    }
  }
}

}  // namespace
}  // namespace velqa::layer3
