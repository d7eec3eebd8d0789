// MPEG-2 joint stereo at the highest bitrates, decoded by libmpg123 against
// the input. A loud, nearly mono signal fills the mid channel's budget while
// the side channel quantizes to zero at the top of its stereo region: the
// magnitude-1 mark that keeps a decoder from reading that region as
// intensity coded must be sent in every granule, or the granule decodes with
// the wrong balance. (The mark was dropped when it did not fit under the
// ceiling, which the 4095 cap on both channels together made frequent here.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

// Both channels: loud noise and a few strong harmonics; the left channel
// also holds a 150 Hz tone, the right a faint independent noise. Mid/side
// is on, and the side channel holds the tone at the bottom and almost
// nothing above.
std::vector<int16_t> near_mono(int32_t rate, size_t frames) {
  std::vector<int16_t> pcm(2 * frames);
  uint32_t a = 12345u, b = 777u;
  double lp = 0.0;
  for (size_t i = 0; i < frames; ++i) {
    a = a * 1664525u + 1013904223u;
    b = b * 1103515245u + 12345u;
    const double t = static_cast<double>(i) / rate;
    lp += 0.5 * ((static_cast<double>(a >> 8) / 16777216.0 - 0.5) * 40000.0 - lp);
    double v = lp;
    for (int h = 1; h <= 6; ++h) v += 1500.0 / h * std::sin(2 * 3.14159265358979 * 330.0 * h * t);
    const double faint = (static_cast<double>(b >> 8) / 16777216.0 - 0.5) * 40.0;
    const double low = 3000.0 * std::sin(2 * 3.14159265358979 * 150.0 * t);  // left only
    pcm[2 * i] = static_cast<int16_t>(std::clamp(v + low, -32768.0, 32767.0));
    pcm[2 * i + 1] = static_cast<int16_t>(std::clamp(v + faint, -32768.0, 32767.0));
  }
  return pcm;
}

struct TopCase {
  int32_t rate, bitrate;  // kbit/s per channel
};

TEST(Mpeg2JointTopBitrate, EveryGranuleDecodesToTheInput) {
  for (const TopCase& t : {TopCase{22050, 80}, TopCase{22050, 72}, TopCase{24000, 80},
                           TopCase{24000, 72}, TopCase{16000, 80}, TopCase{16000, 72}}) {
    SCOPED_TRACE(::testing::Message() << t.rate << " Hz, " << 2 * t.bitrate << " kbit/s");
    EncodeConfig c;
    c.layer = 3;
    c.mode = 1;
    c.sample_rate = t.rate;
    c.bitrate = t.bitrate;
    Encoder enc;
    const int32_t need = encoder_init(enc, c, 0, 0, 0);
    ASSERT_GT(need, 0);
    const std::vector<int16_t> pcm = near_mono(t.rate, static_cast<size_t>(2 * t.rate));
    std::vector<uint8_t> bytes;
    for (int16_t s : pcm) {
      bytes.push_back(static_cast<uint8_t>(s));
      bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    const std::vector<uint8_t> stream = test::encode_blocks(enc, need, bytes);
    const test::DecodedStream d = test::decode_mpeg(stream);
    ASSERT_TRUE(d.ok) << d.log;
    ASSERT_EQ(d.channels, 2);

    // The decoder's delay, from the left channel over the whole stream.
    std::vector<double> left, dec_left;
    for (size_t i = 0; i < pcm.size(); i += 2) left.push_back(pcm[i]);
    for (size_t i = 0; i < d.pcm.size(); i += 2) dec_left.push_back(d.pcm[i]);
    int delay = 0;
    const double overall = test::best_snr_db(left, dec_left, 3000, &delay);

    // Per granule (576 samples): the error of the decoded side signal
    // (left - right) against the input's mid.
    double worst_side = -1e9;
    const size_t end = std::min(left.size(), d.samples_per_channel() - static_cast<size_t>(delay));
    for (size_t g = 2304; g + 576 <= end; g += 576) {
      double mid = 0.0, side = 0.0;
      for (size_t i = g; i < g + 576; ++i) {
        const size_t k = i + static_cast<size_t>(delay);
        const double in_side = static_cast<double>(pcm[2 * i]) - pcm[2 * i + 1];
        const double out_side = static_cast<double>(d.pcm[2 * k]) - d.pcm[2 * k + 1];
        mid += (static_cast<double>(pcm[2 * i]) + pcm[2 * i + 1]) *
               (static_cast<double>(pcm[2 * i]) + pcm[2 * i + 1]);
        side += (out_side - in_side) * (out_side - in_side);
      }
      worst_side = std::max(worst_side, 10.0 * std::log10((side + 1.0) / (mid + 1.0)));
    }
    std::printf("  %d Hz %d kbit/s: SNR %.1f dB, worst side error %.1f dB of the mid\n",
                static_cast<int>(t.rate), static_cast<int>(2 * t.bitrate), overall, worst_side);
    // Coding noise of the side signal stays near -40 dB of the mid; a granule
    // decoded with a misread intensity region reached -11 dB.
    EXPECT_LT(worst_side, -30.0);
  }
}

}  // namespace
}  // namespace velqa
