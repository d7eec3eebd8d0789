// MPEG-2 joint stereo: no frame is sent empty for want of room. The
// budgets set aside 74 scalefactor bits per channel. The intensity form of
// the second channel could take 91 bits in principle, but the reference
// coder's positions stay at 6 or below, so its fields stay at 4, 4 and 3
// bits (77) and a granule takes at most 151, 3 over two channels' 148: a
// granule whose Huffman bits ended within 2 bits of their ceiling with every
// group at full width overran byte_max, and the frame went out without
// audio (Layer3State::dropped_frames). Hard inputs at every rate and
// bitrate, both coders; each granule's room (8 byte_max less its part2_3
// bits) is read through the frame-loop slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "encoder/encoder_state.h"
#include "layer3/layer3_state.h"
#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

// What the wrapped frame loops saw, over one stream.
struct FrameWatch {
  layer3::FrameLoopsFn inner = nullptr;
  int32_t frames = 0;
  int32_t most_part2 = 0;             // largest scalefactor bits of one granule, both channels
  int32_t over_reserve = 0;           // granules whose scalefactor bits exceed 2 x 74
  int32_t least_room = 1 << 30;       // smallest 8 byte_max - part2_3 bits of a granule
  int32_t least_room_over = 1 << 30;  // the same, over granules past the reserve
};
thread_local FrameWatch* watch = nullptr;

int32_t watched_frame_loops(layer3::Layer3State& s, int32_t g) {
  const int32_t r = watch->inner(s, g);
  int32_t part2 = 0, part23 = 0;
  for (int32_t c = 0; c < s.setup.channels; ++c) {
    const layer3::GranuleInfo& gi =
        s.side_info.granule_info[static_cast<size_t>(g)][static_cast<size_t>(c)];
    part23 += gi.part2_3_length;
    if (gi.part2_3_length > 0) part2 += gi.part2_3_length - gi.data_bits;
  }
  const int32_t room = 8 * s.budget.byte_max - part23;
  ++watch->frames;
  watch->most_part2 = std::max(watch->most_part2, part2);
  watch->least_room = std::min(watch->least_room, room);
  if (part2 > 2 * layer3::SCALEFACTOR_RESERVE) {
    ++watch->over_reserve;
    watch->least_room_over = std::min(watch->least_room_over, room);
  }
  return r;
}

struct Outcome {
  bool ok = false;
  int32_t dropped = 0;
  FrameWatch seen;
};

// Codes interleaved 16-bit stereo at input_rate into MPEG-2 joint stereo at
// coded_rate (the converter runs when they differ).
Outcome code(const std::vector<int16_t>& pcm, int32_t input_rate, int32_t coded_rate,
             int32_t bitrate, int32_t quality, int32_t nsbstereo = -1) {
  Outcome o;
  EncodeConfig c;
  c.layer = 3;
  c.mode = 1;
  c.sample_rate = input_rate;
  c.bitrate = bitrate;
  c.quality = quality;
  c.nsbstereo = nsbstereo;
  Encoder enc;
  const int32_t need = encoder_init(enc, c, 0, coded_rate, 0);
  if (need <= 0) return o;
  EncoderState* state = EncoderAccess::state(enc);
  if (state == nullptr || !state->layer3 || state->coded_rate != coded_rate) return o;
  layer3::Layer3State& l3 = *state->layer3;
  o.seen.inner = l3.frame_loops;
  l3.frame_loops = watched_frame_loops;
  watch = &o.seen;
  (void)test::encode_blocks(enc, need, test::pcm_bytes(pcm));
  watch = nullptr;
  o.dropped = l3.dropped_frames;
  o.ok = true;
  return o;
}

int16_t clip16(double v) { return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)); }

// Full-scale independent noise in both channels.
std::vector<int16_t> loud_noise(int32_t rate, double seconds) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-32768.0, 32767.0);
  std::vector<int16_t> pcm(2 * static_cast<size_t>(seconds * rate));
  for (int16_t& v : pcm) v = clip16(u(rng));
  return pcm;
}

// Loud common noise below a quarter of the rate; above it, noise panned hard
// to one side, the side changing every 0.1 s (intensity positions at their
// extremes), with a quiet low band in the other channel.
std::vector<int16_t> panned_high_band(int32_t rate, double seconds) {
  std::mt19937 rng(5);
  std::normal_distribution<double> n(0.0, 1.0);
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> pcm(2 * frames);
  double lp = 0.0, prev_hp = 0.0, hp = 0.0;
  for (size_t i = 0; i < frames; ++i) {
    const double x = n(rng);
    lp += 0.6 * (x - lp);  // crude low pass of the common part
    const double y = n(rng);
    hp = 0.5 * (hp + y - prev_hp);  // crude high pass of the panned part
    prev_hp = y;
    const bool left = (i / static_cast<size_t>(rate / 10)) % 2 == 0;
    const double high = 14000.0 * hp;
    const double low = 9000.0 * lp;
    pcm[2 * i] = clip16(low + (left ? high : 0.02 * high));
    pcm[2 * i + 1] = clip16(0.7 * low + (left ? 0.0 : high));
  }
  return pcm;
}

// Bursts of full-scale noise and clicks over near silence: attacks after
// quiet granules, where the reservoir is full and a granule may take it all.
std::vector<int16_t> transients(int32_t rate, double seconds) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> pcm(2 * frames);
  const size_t period = static_cast<size_t>(rate / 4);
  for (size_t i = 0; i < frames; ++i) {
    const size_t t = i % period;
    const double env = t < period / 8 ? std::exp(-static_cast<double>(t) / (rate / 60.0)) : 0.0;
    const double click = t == 0 ? 32000.0 : 0.0;
    pcm[2 * i] = clip16(32767.0 * env * u(rng) + click + 3.0 * u(rng));
    pcm[2 * i + 1] = clip16(32767.0 * env * u(rng) * (t % 2 ? 1.0 : 0.3) + 3.0 * u(rng));
  }
  return pcm;
}

// Band-to-band level steps: noise through alternating loud and quiet bands
// (a comb of sines' sum modulating white noise), with the right channel
// holding the loud bands one octave up; steps that differ widely across
// bands give large scalefactors.
std::vector<int16_t> stepped_bands(int32_t rate, double seconds) {
  std::mt19937 rng(9);
  std::normal_distribution<double> n(0.0, 1.0);
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> pcm(2 * frames);
  const double pi = 3.14159265358979;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double l = 0.0, r = 0.0;
    for (int k = 1; k <= 24; ++k) {
      const double f = rate * (0.5 * k / 25.0) * 0.98;
      const double a = (k % 3 == 0) ? 1500.0 : 40.0;
      l += a * std::sin(2 * pi * f * t + k);
      r += ((k % 4 == 0) ? 1500.0 : 30.0) * std::sin(2 * pi * f * t + 2 * k);
    }
    pcm[2 * i] = clip16(l + 300.0 * n(rng));
    pcm[2 * i + 1] = clip16(r + 300.0 * n(rng));
  }
  return pcm;
}

// The per-channel bitrates of MPEG-2 Layer III (kbit/s per channel).
constexpr int32_t CHANNEL_BITRATES[] = {4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 72, 80};

// Random spectral shapes, changed every 50-350 ms: 40 partials of random
// level (loud or faint) per channel, the right one often an attenuated copy
// of the left, over noise common to both or independent. Seeds picked from a
// wider search for granules whose Huffman bits came within a few bits of
// their ceiling.
std::vector<int16_t> random_shapes(int32_t rate, double seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> pcm(2 * frames);
  const double pi = 3.14159265358979;
  std::array<double, 40> al{}, ar{};
  double nl = 0, nr = 0;
  const size_t seg = static_cast<size_t>(rate * (0.05 + 0.3 * u(rng)));
  for (size_t i = 0; i < frames; ++i) {
    if (i % seg == 0) {
      for (int k = 0; k < 40; ++k) {
        al[k] = u(rng) < 0.3 ? 3000.0 * u(rng) : 20.0 * u(rng);
        ar[k] = u(rng) < 0.5 ? al[k] * u(rng) : (u(rng) < 0.3 ? 3000.0 * u(rng) : 0.0);
      }
      nl = 6000.0 * u(rng) * u(rng);
      nr = u(rng) < 0.5 ? nl : 6000.0 * u(rng) * u(rng);
    }
    const double t = static_cast<double>(i) / rate;
    double l = 0.0, r = 0.0;
    for (int k = 0; k < 40; ++k) {
      const double f = rate * 0.5 * (k + 0.5) / 40.0 * (1.0 + 0.01 * k);
      const double s = std::sin(2 * pi * f * t + k);
      l += al[k] * s;
      r += ar[k] * s;
    }
    const double x = n(rng);
    pcm[2 * i] = clip16(l + nl * x);
    pcm[2 * i + 1] = clip16(r + nr * (u(rng) < 0.5 ? x : n(rng)));
  }
  return pcm;
}

struct Signal {
  const char* name;
  std::vector<int16_t> (*make)(int32_t rate, double seconds);
};

std::vector<int16_t> shapes_21(int32_t rate, double seconds) {
  return random_shapes(rate, seconds, 21);
}
std::vector<int16_t> shapes_40(int32_t rate, double seconds) {
  return random_shapes(rate, seconds, 40);
}

// Every frame of every case carries its audio: no granule's part2_3 bits
// exceed 8 byte_max, both coders, every MPEG-2 rate and bitrate.
TEST(Mpeg2IntensityReserve, NoFrameIsSentEmpty) {
  const Signal signals[] = {
      {"full-scale noise", loud_noise}, {"hard-panned high band", panned_high_band},
      {"transients", transients},       {"stepped bands", stepped_bands},
      {"random shapes 21", shapes_21},  {"random shapes 40", shapes_40}};
  for (int32_t rate : {16000, 22050, 24000}) {
    for (const Signal& sig : signals) {
      const std::vector<int16_t> pcm = sig.make(rate, 1.5);
      for (int32_t quality : {0, 1}) {
        int32_t least_room = 1 << 30, most_part2 = 0;
        for (int32_t bitrate : CHANNEL_BITRATES) {
          SCOPED_TRACE(::testing::Message() << sig.name << ", " << rate << " Hz, " << 2 * bitrate
                                            << " kbit/s, quality " << quality);
          const Outcome o = code(pcm, rate, rate, bitrate, quality);
          ASSERT_TRUE(o.ok);
          EXPECT_GT(o.seen.frames, 0);
          EXPECT_EQ(o.dropped, 0);
          EXPECT_GE(o.seen.least_room, 0);
          // The reference coder's granule never takes more than 74 + 77
          // scalefactor bits, what keeps its shortfall on the reserve at 3.
          if (quality == 0) {
            EXPECT_LE(o.seen.most_part2, 74 + 77);
          }
          least_room = std::min(least_room, o.seen.least_room);
          most_part2 = std::max(most_part2, o.seen.most_part2);
        }
        std::printf("  %5d Hz %-22s quality %d: least room %4d bits, most scalefactor bits %d\n",
                    rate, sig.name, quality, least_room, most_part2);
      }
    }
  }
}

// Granules found by a search over seeds, gains and bitrates: Huffman bits
// within 2 bits of the ceiling while both channels' scalefactors take up to
// 151 bits; each frame overran byte_max by 1 or 2 bits and was sent empty.
TEST(Mpeg2IntensityReserve, FullScalefactorsAtTheCeilingStillFit) {
  struct Case {
    int32_t rate, bitrate;  // kbit/s per channel
    double gain;
    size_t shift;  // sample frames dropped from the start
  };
  for (const Case& k :
       {Case{22050, 64, 0.7051, 0}, Case{22050, 48, 0.8173, 0}, Case{16000, 40, 0.8326, 288}}) {
    SCOPED_TRACE(::testing::Message() << k.rate << " Hz, " << 2 * k.bitrate << " kbit/s");
    const std::vector<int16_t> base = random_shapes(k.rate, 1.5, 65);
    std::vector<int16_t> pcm(base.size() - 2 * k.shift);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = clip16(k.gain * base[i + 2 * k.shift]);
    const Outcome o = code(pcm, k.rate, k.rate, k.bitrate, 0);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.dropped, 0);
    EXPECT_GE(o.seen.least_room, 0);
  }
}

}  // namespace
}  // namespace velqa
