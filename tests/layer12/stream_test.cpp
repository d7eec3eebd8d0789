// Whole Layer I/II streams, checked by walking the headers and by libmpg123.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "layer12_test_util.h"

namespace velqa::layer12::test {
namespace {

// Values below 32000 get id 0 and the others id 1. matrix_cases crosses the six rates with two
// layers and four modes and takes three bitrates from each combination, so 48 combinations give
// 144 streams.
constexpr std::array<int, 6> RATES = {22050, 24000, 16000, 44100, 48000, 32000};

// Bitrate lists (index 1..14) by layer, id and mode, and the limits.
std::array<int, 14> bitrate_list(int layer, int id, int mode) {
  if (layer == 1)
    return id ? std::array<int, 14>{32,  64,  96,  128, 160, 192, 224,
                                    256, 288, 320, 352, 384, 416, 448}
              : std::array<int, 14>{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
  if (id == 0) return {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  // A 0 marks a bitrate that this mode does not allow. The entry stays in place because the header
  // index is the position plus one, so removing it would shift the indices after it.
  if (mode == 3) return {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 0, 0, 0, 0};
  return {0, 0, 0, 64, 0, 96, 112, 128, 160, 192, 224, 256, 320, 384};
}
int min_channel_bitrate(int layer, int id) { return layer == 1 ? (id ? 32 : 16) : (id ? 8 : 4); }
int max_total_bitrate(int layer, int id) {
  return layer == 1 ? (id ? 448 : 256) : (id ? 384 : 160);
}

struct Case {
  int layer, rate, mode, total, index;
};

// Lowest, a middle and the highest total bitrate the lists and limits allow.
std::vector<Case> matrix_cases() {
  std::vector<Case> cases;
  for (int layer : {1, 2})
    for (int rate : RATES)
      for (int mode : {0, 1, 2, 3}) {
        const int id = rate >= 32000 ? 1 : 0;
        const int channels = mode == 3 ? 1 : 2;
        std::vector<std::pair<int, int>> ok;  // (total, index)
        const auto list = bitrate_list(layer, id, mode);
        for (int i = 0; i < 14; ++i) {
          const int br = list[i];
          // The total must divide evenly because check_stream passes total / 2 per channel to
          // make_config.
          if (br != 0 && br >= channels * min_channel_bitrate(layer, id) &&
              br <= max_total_bitrate(layer, id) && br % channels == 0)
            ok.emplace_back(br, i + 1);
        }
        // Needs a non-empty ok, since ok.size() - 1 would wrap around. Layer II, 44100 Hz, mode 0
        // leaves ten entries, so positions 0, 5 and 9 pick 64, 192 and 384 with indices 4, 10 and
        // 14.
        for (size_t pick : {size_t{0}, ok.size() / 2, ok.size() - 1})
          cases.push_back({layer, rate, mode, ok[pick].first, ok[pick].second});
      }
  return cases;
}

ExpectedFrames expected_for(const Coder& coder, int layer, int rate, int mode, int total,
                            int index) {
  ExpectedFrames x;
  x.id = rate >= 32000 ? 1 : 0;
  x.layer = layer;
  x.bitrate_index = index;
  // The code is shared by a rate and its half: 44100 and 22050 give 0, 48000 and 24000 give 1,
  // 32000 and 16000 give 2. Only id tells the two apart.
  x.sampling_frequency =
      rate == 44100 || rate == 22050 ? 0 : (rate == 48000 || rate == 24000 ? 1 : 2);
  x.mode = mode;
  // Taken from the coder itself, so walking the headers shows only that they agree with the coder.
  // check_stream compares the value with an independent one for mode 1.
  x.mode_extension = coder.params.mode_extension;
  x.total_bitrate = total;
  x.fs = rate;
  return x;
}

void check_stream(const Case& c, int nsbstereo, int calls) {
  SCOPED_TRACE("layer " + std::to_string(c.layer) + " rate " + std::to_string(c.rate) + " mode " +
               std::to_string(c.mode) + " total " + std::to_string(c.total) + " nsbstereo " +
               std::to_string(nsbstereo));
  const int channels = c.mode == 3 ? 1 : 2;
  EncodeConfig cfg = make_config(c.layer, c.mode, c.mode == 3 ? c.total : c.total / 2, c.rate);
  cfg.nsbstereo = nsbstereo;
  auto coder = make_coder(cfg);
  // 2304 is 1152 samples of two bytes each. The input below is sized in the same 1152-sample
  // steps, one for each call.
  ASSERT_EQ(coder->need, 2304 * channels);
  const auto pcm = music_like(c.rate, 1152 * static_cast<size_t>(calls), channels, 7);
  const auto stream = encode(*coder, pcm, channels);
  const ExpectedFrames x = expected_for(*coder, c.layer, c.rate, c.mode, c.total, c.index);
  if (c.mode == 1) {
    // A negative nsbstereo leaves the choice to the coder, expected as 0 for id 1 and 1 for id 0.
    // Explicit bounds 4, 8, 12 and 16 map to 0, 1, 2 and 3.
    const int ext = nsbstereo < 0 ? (x.id ? 0 : 1) : std::clamp(nsbstereo / 4 - 1, 0, 3);
    EXPECT_EQ(x.mode_extension, ext);
  }
  const size_t frames_per_call = c.layer == 1 ? 3 : 1;
  EXPECT_EQ(walk_frames(stream, x), frames_per_call * calls);
  const auto decoded = velqa::test::decode_mpeg(stream);
  EXPECT_TRUE(decoded.ok) << decoded.log;
  EXPECT_EQ(decoded.errors, 0);
  EXPECT_EQ(decoded.frames, frames_per_call * calls);
  EXPECT_EQ(decoded.channels, channels);
  EXPECT_EQ(decoded.rate, c.rate);
}

TEST(Layer12Stream, EveryRateModeAndBitrateDecodesCleanly) {
  for (const Case& c : matrix_cases()) check_stream(c, -1, 3);
}

TEST(Layer12Stream, JointStereoBoundsDecodeCleanly) {
  // Total and index must name the same list entry: index 8 is 256 in Layer I, and index 10 is 192
  // in the two-channel Layer II list.
  for (int layer : {1, 2})
    for (int nsb : {4, 8, 12, 16})
      check_stream({layer, 44100, 1, layer == 1 ? 256 : 192, layer == 1 ? 8 : 10}, nsb, 3);
  check_stream({2, 22050, 1, 64, 8}, 16, 3);
}

TEST(Layer12Stream, FreeFormatStreamsDecodeCleanly) {
  // Totals in no list: bitrate_index 0 at exactly that rate. The Layer I
  // cases are never padded (libmpg123 takes a free-format Layer I padding
  // slot for one byte instead of four; see the next test).
  const std::vector<Case> cases = {
      {2, 44100, 0, 200, 0}, {2, 44100, 3, 256, 0}, {2, 48000, 1, 136, 0}, {2, 22050, 0, 100, 0},
      {1, 48000, 0, 300, 0}, {1, 24000, 3, 120, 0}, {1, 32000, 1, 200, 0}, {2, 32000, 2, 208, 0}};
  for (const Case& c : cases) check_stream(c, -1, 4);
}

TEST(Layer12Stream, FreeFormatLayer1PaddingSlotIsFourBytes) {
  // 12000 x 300 mod 44100 = 27900: frames of 324 bytes, padded ones 328.
  auto coder = make_coder(make_config(1, 0, 150, 44100));
  const auto stream = encode(*coder, music_like(44100, 1152 * 4, 2, 3), 2);
  // The fields not set here keep their defaults, which therefore have to suit a 44100 Hz, mode 0
  // stream with bitrate_index 0.
  ExpectedFrames x;
  x.layer = 1;
  x.total_bitrate = 300;
  EXPECT_EQ(walk_frames(stream, x), 12u);
}

// Decoded channel `ch` against the input, from about a second in.
double decoded_snr(const std::vector<int16_t>& pcm, const velqa::test::DecodedStream& d,
                   int channels, int ch) {
  // The start skips the first 8000 samples per channel. The decoded slice is 2000 samples longer
  // than the reference, more than the 1800 passed to best_snr_db. The last sample needed is below
  // 30000, so callers must supply at least that many per channel; the sine test has 1152 x 30 =
  // 34560.
  const size_t first = 8000;
  const size_t count = 20000;
  const auto ref = channel_of(pcm, channels, ch, first, count);
  const auto dec = channel_of(d.pcm, channels, ch, first, count + 2000);
  return velqa::test::best_snr_db(ref, dec, 1800);
}

TEST(Layer12Stream, SineComesBackAtHighRates) {
  struct Rate {
    int layer, total;
  };
  for (Rate r : {Rate{2, 192}, Rate{1, 384}}) {
    SCOPED_TRACE("layer " + std::to_string(r.layer));
    auto coder = make_coder(make_config(r.layer, 0, r.total / 2, 44100));
    const auto pcm = velqa::test::sine(1000.0, 16384.0, 44100, 1152 * 30, 2);
    const auto decoded = velqa::test::decode_mpeg(encode(*coder, pcm, 2));
    ASSERT_TRUE(decoded.ok) << decoded.log;
    EXPECT_GE(decoded_snr(pcm, decoded, 2, 0), 30.0);
    EXPECT_GE(decoded_snr(pcm, decoded, 2, 1), 30.0);
  }
}

TEST(Layer12Stream, SilenceStaysSilent) {
  for (int layer : {1, 2})
    for (int mode : {0, 1, 2, 3}) {
      const int channels = mode == 3 ? 1 : 2;
      auto coder = make_coder(make_config(layer, mode, 96, 44100));
      const std::vector<int16_t> pcm(1152 * 4 * channels, 0);
      const auto decoded = velqa::test::decode_mpeg(encode(*coder, pcm, channels));
      ASSERT_TRUE(decoded.ok) << decoded.log;
      // std::all_of returns true for an empty range, so without this check a decoder that produced
      // nothing would pass.
      ASSERT_FALSE(decoded.pcm.empty());
      EXPECT_TRUE(
          std::all_of(decoded.pcm.begin(), decoded.pcm.end(), [](int16_t v) { return v == 0; }))
          << "layer " << layer << " mode " << mode;
    }
}

// Energy of channel ch above `cutoff_hz` (a crude one-pole high-pass view is
// not needed: the test signal lies wholly above the bound).
double energy(const std::vector<int16_t>& pcm, int ch) {
  // The step of 2 assumes interleaved two-channel data. The sum is kept in double because the
  // squares of a few samples at amplitude 12000 already exceed 32 bits.
  double e = 0;
  for (size_t n = ch; n < pcm.size(); n += 2) e += double(pcm[n]) * pcm[n];
  return e;
}

TEST(Layer12Stream, HardLeftStaysLeftInIntensitySubbands) {
  // 8 kHz lies in subband 11 at 44100 Hz, above a bound of 4 subbands.
  for (int layer : {1, 2}) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    EncodeConfig cfg = make_config(layer, 1, 96, 44100);
    cfg.nsbstereo = 4;
    auto coder = make_coder(cfg);
    // A subband is 22050 / 32 = 689 Hz wide and 8000 / 689 = 11.6, so subband 11 must lie below
    // sblimit or the tone would not be coded at all.
    ASSERT_GT(coder->state->setup.sblimit, 12);
    auto pcm = velqa::test::sine(8000.0, 12000.0, 44100, 1152 * 12, 2);
    for (size_t n = 1; n < pcm.size(); n += 2) pcm[n] = 0;
    const auto decoded = velqa::test::decode_mpeg(encode(*coder, pcm, 2));
    ASSERT_TRUE(decoded.ok) << decoded.log;
    const double left = energy(decoded.pcm, 0);
    const double right = energy(decoded.pcm, 1);
    EXPECT_GT(left, 0.5 * energy(pcm, 0));
    // A ratio of 1e-4 means the right channel must stay 40 dB below the left.
    EXPECT_LT(right, 1e-4 * left);
  }
}

}  // namespace
}  // namespace velqa::layer12::test
