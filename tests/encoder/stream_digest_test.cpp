// Regression guard: fixed synthetic inputs coded in every Layer, version and
// a few modes must give exactly the stored stream bytes. Any change to the
// coded output, intended or not, shows here. The reference coder's rows and
// the quality coder's are kept apart: how and when a digest is updated is
// in tests/README.md.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/encode_blocks.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct DigestCase {
  const char* name;
  int32_t layer;
  int32_t rate;        // input rate, Hz
  int32_t mode;        // 0 stereo, 1 joint, 2 dual, 3 mono input
  int32_t bitrate;     // kbit/s per channel, negative: the encoder chooses
  int32_t width_flag;  // 1: 8-bit input
  int32_t algor;       // coded rate choice
  double seconds;
  uint64_t digest;      // FNV-1a 64 of the whole stream
  int32_t quality = 0;  // the configuration record's quality field
};

// clang-format off
// The reference coder: its bytes change only with a named mend.
const DigestCase REFERENCE_CASES[] = {
  {"l3_44k_joint_b64",    3, 44100, 1,  64, 0, 0, 1.5, 0x2817e29707dbb67dull},
  {"l3_48k_stereo_b96",   3, 48000, 0,  96, 0, 0, 1.0, 0x7657cb55f5a6d150ull},
  {"l3_32k_mono_b48",     3, 32000, 3,  48, 0, 0, 1.0, 0x012c397267764a29ull},
  {"l3_44k_dual_b80",     3, 44100, 2,  80, 0, 0, 1.0, 0xcf4c73f963f2b46bull},
  {"l3_44k_joint_auto",   3, 44100, 1,  -1, 0, 0, 1.0, 0xa67a53fa02d9d859ull},
  {"l3_22k_joint_b32",    3, 22050, 1,  32, 0, 0, 1.0, 0x2118dff58ff00ecdull},
  {"l3_24k_joint_b24",    3, 24000, 1,  24, 0, 0, 1.0, 0x8be527217b71294cull},
  {"l3_24k_stereo_b40",   3, 24000, 0,  40, 0, 0, 1.0, 0xd57a89cf36628b31ull},
  {"l3_16k_mono_b24",     3, 16000, 3,  24, 0, 0, 1.0, 0x872ca064d8b9c3c1ull},
  {"l3_11k_8bit_joint",   3, 11025, 1,  -1, 1, 0, 1.0, 0x79cbf03ebae68c0aull},
  {"l2_44k_joint_b96",    2, 44100, 1,  96, 0, 0, 1.0, 0x379683992be95234ull},
  {"l2_48k_stereo_b128",  2, 48000, 0, 128, 0, 0, 1.0, 0xf31de8c76f5b6eccull},
  {"l2_32k_mono_b64",     2, 32000, 3,  64, 0, 0, 1.0, 0x772f36890442a293ull},
  {"l2_22k_joint_b48",    2, 22050, 1,  48, 0, 0, 1.0, 0xbf76144a27feb317ull},
  {"l2_16k_mono_b32",     2, 16000, 3,  32, 0, 0, 1.0, 0x0f04d936b59294c0ull},
  {"l1_44k_joint_b192",   1, 44100, 1, 192, 0, 0, 1.0, 0x25bdf7ac905ccfe4ull},
  {"l1_48k_stereo_b160",  1, 48000, 0, 160, 0, 0, 1.0, 0x7c2c63127c47328full},
  {"l1_32k_mono_b128",    1, 32000, 3, 128, 0, 0, 1.0, 0x67064814bc5689fdull},
  {"l1_24k_joint_b64",    1, 24000, 1,  64, 0, 0, 1.0, 0x507800dbb92ac425ull},
  {"l1_16k_stereo_b48",   1, 16000, 0,  48, 0, 0, 1.0, 0x17d4f5ee9c99c802ull},
  {"l2_11k_8bit_mono",    2, 11025, 3,  -1, 1, 0, 1.0, 0x4201bd1d86d873feull},
};
// The quality coder: no standard fixes its bytes, but a change of them is as
// deliberate as one of the reference coder's and comes with its bench note.
const DigestCase QUALITY_CASES[] = {
  {"q3_44k_joint_b64",    3, 44100, 1,  64, 0, 0, 1.5, 0xf6a79d33d3353d16ull, 1},
  {"q3_48k_stereo_b128",  3, 48000, 0, 128, 0, 0, 1.0, 0x6ed91cb29fa80612ull, 1},
  {"q3_32k_joint_b24",    3, 32000, 1,  24, 0, 0, 1.0, 0xb2b375a7c573a8dcull, 1},
  {"q3_22k_joint_b48",    3, 22050, 1,  48, 0, 0, 1.0, 0x4bf8ab288f059272ull, 1},
  {"q3_16k_mono_b24",     3, 16000, 3,  24, 0, 0, 1.0, 0x8559974447728d8full, 1},
  {"q3_24k_joint_b16",    3, 24000, 1,  16, 0, 0, 1.0, 0x4115cae4a859063cull, 1},
  {"q3_24k_joint_b24",    3, 24000, 1,  24, 0, 0, 1.0, 0x3f034faa7ea054d8ull, 1},
  {"q3_22k_joint_b24",    3, 22050, 1,  24, 0, 0, 1.0, 0xf34e71c2bf91533eull, 1},
  {"q3_22k_mono_b32",     3, 22050, 3,  32, 0, 0, 1.0, 0x2dc42d7de9a83357ull, 1},
  {"q2_44k_joint_b96",    2, 44100, 1,  96, 0, 0, 1.0, 0xabc2b0aa408ec8a1ull, 1},
  {"q2_24k_stereo_b64",   2, 24000, 0,  64, 0, 0, 1.0, 0xbf549e89e29fe497ull, 1},
  {"q1_48k_joint_b128",   1, 48000, 1, 128, 0, 0, 1.0, 0x9191ffe2c5f5c4cbull, 1},
};
// clang-format on

// Deterministic test signal, pure arithmetic (no library functions, so every
// platform builds the same samples): per channel two tones from a two-term
// recursive oscillator, LCG noise, a click train and a decaying noise burst
// in the middle, with the right channel partly correlated to the left.
void PrintTo(const DigestCase& t, std::ostream* os) { *os << t.name; }

std::vector<uint8_t> make_input(const DigestCase& t) {
  const int32_t channels = t.mode == 3 ? 1 : 2;
  const auto frames = static_cast<size_t>(t.seconds * t.rate);
  // 2 cos(w) of tones near 440 Hz and 6.9 kHz (left), 1.1 and 12.3 kHz (right)
  // at 44.1 kHz; the same coefficients at every rate, so the tones scale with it.
  const double coef[2][2] = {{1.99607530, 1.11446048}, {1.97525033, -0.34862861}};
  double y1[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
  double y2[2][2] = {{-0.031, -0.5}, {-0.1, -0.9}};
  const double amp[2][2] = {{9000.0, 2500.0}, {6000.0, 1800.0}};
  uint32_t lcg = 0x12345678u;
  std::vector<uint8_t> bytes;
  bytes.reserve(frames * channels * 2);
  const size_t burst = frames / 2;
  for (size_t i = 0; i < frames; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 3000.0;
    double burst_gain = 0.0;
    if (i >= burst && i < burst + static_cast<size_t>(t.rate / 10)) {
      burst_gain = 8.0 * (1.0 - static_cast<double>(i - burst) / (t.rate / 10.0));
    }
    const bool click = i % static_cast<size_t>(t.rate / 4) < 3;
    double left = 0.0;
    for (int32_t ch = 0; ch < channels; ++ch) {
      double v = 0.0;
      for (int k = 0; k < 2; ++k) {
        const double y = coef[ch][k] * y1[ch][k] - y2[ch][k];
        y2[ch][k] = y1[ch][k];
        y1[ch][k] = y;
        v += amp[ch][k] * y;
      }
      v += noise * (ch == 0 ? 1.0 : -0.6) + noise * burst_gain;
      if (click) v += ch == 0 ? 20000.0 : -15000.0;
      if (ch == 0) left = v;
      if (ch == 1) v = 0.5 * v + 0.4 * left;
      if (v > 32767.0) v = 32767.0;
      if (v < -32768.0) v = -32768.0;
      const auto s = static_cast<int32_t>(v);
      if (t.width_flag == 1) {
        bytes.push_back(static_cast<uint8_t>((s >> 8) + 128));
      } else {
        bytes.push_back(static_cast<uint8_t>(s & 0xff));
        bytes.push_back(static_cast<uint8_t>((s >> 8) & 0xff));
      }
    }
  }
  return bytes;
}

uint64_t fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64 "ull", v);
  return text;
}

class StreamDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(StreamDigestTest, OutputBytesMatchTheStoredDigest) {
  const DigestCase& t = GetParam();
  EncodeConfig c;
  c.layer = t.layer;
  c.sample_rate = t.rate;
  c.mode = t.mode;
  c.bitrate = t.bitrate;
  c.quality = t.quality;
  // The coded frames alone: the quality coder's Info tag frame is checked by
  // the tag tests.
  c.info_tag = 0;
  Encoder enc;
  const int32_t need = encoder_init(enc, c, t.width_flag, t.algor, 0);
  ASSERT_GT(need, 0);
  const std::vector<uint8_t> input = make_input(t);

  const std::vector<uint8_t> stream = test::encode_blocks(enc, need, input);
  ASSERT_FALSE(stream.empty());
  const uint64_t digest = fnv1a64(stream);
  EXPECT_EQ(digest, t.digest) << t.name << ": " << stream.size() << " bytes, digest " << hex(digest)
                              << " (stored " << hex(t.digest) << ")";
}

std::string digest_case_name(const ::testing::TestParamInfo<DigestCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Reference, StreamDigestTest, ::testing::ValuesIn(REFERENCE_CASES),
                         digest_case_name);
INSTANTIATE_TEST_SUITE_P(Quality, StreamDigestTest, ::testing::ValuesIn(QUALITY_CASES),
                         digest_case_name);

}  // namespace
}  // namespace velqa
