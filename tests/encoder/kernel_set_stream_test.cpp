// Whole streams coded with the scalar kernels forced at set-up are byte for
// byte the streams of the best kernel set, in every Layer and version (both
// model FFT sizes), and in the Layer III quality coder at constant and
// variable bitrates. Where the build has no SSE2 the two sets are one, and the
// test only shows that the flag is accepted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/analysis_kernels.h"
#include "common/kernel_set.h"
#include "layer12/layer12.h"
#include "layer12/layer12_kernels.h"
#include "layer12/layer12_state.h"
#include "layer3/layer3.h"
#include "layer3/layer3_state.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct KernelCase {
  const char* name;
  int32_t layer;
  int32_t rate;             // coded rate, Hz
  int32_t mode;             // 0 stereo, 1 joint, 3 mono
  int32_t bitrate;          // kbit/s per channel
  int32_t quality = 0;      // 1: the quality coder
  float vbr_level = -1.0f;  // quality coder's variable bitrate level (-1: constant)
};
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const KernelCase CASES[] = {
  {"l3_44k_joint_b64",   3, 44100, 1,  64},
  {"l3_48k_stereo_b96",  3, 48000, 0,  96},
  {"l3_32k_mono_b48",    3, 32000, 3,  48},
  {"l3_22k_joint_b32",   3, 22050, 1,  32},
  {"l3_16k_mono_b24",    3, 16000, 3,  24},
  {"l2_44k_joint_b96",   2, 44100, 1,  96},
  {"l2_24k_stereo_b48",  2, 24000, 0,  48},
  {"l1_48k_stereo_b160", 1, 48000, 0, 160},
  {"l1_16k_mono_b32",    1, 16000, 3,  32},
  {"l3q_44k_joint_b64",  3, 44100, 1,  64, 1},
  {"l3q_48k_stereo_b96", 3, 48000, 0,  96, 1},
  {"l3q_22k_mono_b32",   3, 22050, 3,  32, 1},
  {"l3q_44k_vbr2",       3, 44100, 1,  64, 1, 2.0f},
};
// clang-format on

// One second of 16-bit little-endian PCM, pure integer arithmetic: a square
// and a sawtooth voice, LCG noise rising from silence, a click train and a
// full-scale burst (clipped) in the last quarter; the right channel partly
// follows the left.
std::vector<uint8_t> make_input(const KernelCase& c) {
  const int32_t channels = c.mode == 3 ? 1 : 2;
  const int32_t frames = c.rate;
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(frames) * channels * 2);
  uint32_t lcg = 0x2468ACE1u;
  for (int32_t i = 0; i < frames; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    const int32_t noise = static_cast<int32_t>(lcg >> 20) - 2048;  // -2048..2047
    const int32_t ramp = i < frames / 8 ? 0 : (i < frames / 2 ? i * 8 / frames : 4);
    const int32_t square = (i / (c.rate / 440)) % 2 ? 6000 : -6000;
    const int32_t saw = (i % (c.rate / 1300)) * 9000 / (c.rate / 1300) - 4500;
    const int32_t click = i % 4410 == 0 ? 20000 : 0;
    int32_t left = square + noise * ramp + click;
    int32_t right = saw + left / 3 - noise * ramp;
    if (i > frames * 3 / 4) {
      left *= 6;
      right *= 6;
    }
    for (int32_t ch = 0; ch < channels; ++ch) {
      int32_t v = ch == 0 ? left : right;
      v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
      const auto u = static_cast<uint16_t>(v);
      bytes.push_back(static_cast<uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
  }
  return bytes;
}

EncodeConfig make_config(const KernelCase& c) {
  EncodeConfig config;
  config.layer = c.layer;
  config.sample_rate = c.rate;
  config.mode = c.mode;
  config.bitrate = c.bitrate;
  config.quality = c.quality;
  config.vbr_level = c.vbr_level;
  return config;
}

// Runs whole calls over `input` (the rest dropped), then the Layer III flush.
template <typename State, typename Coder>
std::vector<uint8_t> run_calls(State& s, int32_t need, const std::vector<uint8_t>& input,
                               Coder coder) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  for (size_t at = 0; at + static_cast<size_t>(need) <= input.size(); at += need) {
    const CountPair r = coder(s, input.data() + at, out.data());
    EXPECT_EQ(consumed_bytes(r), static_cast<uint32_t>(need));
    stream.insert(stream.end(), out.begin(), out.begin() + produced_bytes(r));
  }
  return stream;
}

std::vector<uint8_t> encode(const KernelCase& c, KernelSet kernels) {
  const std::vector<uint8_t> input = make_input(c);
  const EncodeConfig config = make_config(c);
  common::StreamParams params;
  EncodeConfig effective;
  const analysis::AnalysisKernels* chosen = &analysis::analysis_kernels(kernels);
  if (c.layer == 3) {
    auto s = std::make_unique<layer3::Layer3State>();
    const int32_t need = layer3::layer3_setup(*s, config, params, effective, kernels);
    EXPECT_GT(need, 0);
    if (need <= 0) return {};
    EXPECT_EQ(s->psy.kernels, chosen);
    std::vector<uint8_t> stream = run_calls(*s, need, input, layer3::layer3_frame_coder);
    std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
    for (uint32_t n; (n = layer3::layer3_flush(*s, out.data())) != 0;) {
      stream.insert(stream.end(), out.begin(), out.begin() + n);
    }
    return stream;
  }
  auto s = std::make_unique<layer12::Layer12State>();
  const int32_t need = layer12::layer12_setup(*s, config, params, effective, kernels);
  EXPECT_GT(need, 0);
  if (need <= 0) return {};
  EXPECT_EQ(s->history.psy.kernels, chosen);
  EXPECT_EQ(s->setup.polyphase, chosen->polyphase_layer12);
  EXPECT_EQ(s->setup.kernels, &layer12::layer12_kernels(kernels));
  return run_calls(*s, need, input,
                   c.layer == 1 ? layer12::layer1_frame_coder : layer12::layer2_frame_coder);
}

class KernelSetStreamTest : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelSetStreamTest, ScalarKernelsGiveTheSameBytes) {
  const KernelCase& c = GetParam();
  std::printf("best kernel set: %s\n", analysis::analysis_kernels(KernelSet::kBest).name);
  const std::vector<uint8_t> best = encode(c, KernelSet::kBest);
  const std::vector<uint8_t> scalar = encode(c, KernelSet::kScalar);
  // About 1 s of frames at the case's rate.
  ASSERT_GT(best.size(), static_cast<size_t>(c.bitrate) * (c.mode == 3 ? 1 : 2) * 100);
  ASSERT_EQ(best.size(), scalar.size());
  for (size_t i = 0; i < best.size(); ++i) {
    ASSERT_EQ(best[i], scalar[i]) << "first difference at byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelSetStreamTest, testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velqa
