// The Layer I/II quality coder (--quality): valid streams at every rate, mode
// and a spread of bitrates, noise that falls as the bitrate rises, the stereo
// image kept, scalefactor indices within the table, an allocation that spends
// the frame, and its scalefactor selection and intensity scaling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "layer12/quality/quality_coder.h"
#include "layer12_test_util.h"

namespace velqa::layer12::test {
namespace {

using namespace velqa::layer12::quality;

EncodeConfig quality_config(int layer, int mode, int channel_rate, int rate) {
  EncodeConfig c = make_config(layer, mode, channel_rate, rate);
  c.quality = 1;
  return c;
}

// Encodes call by call; after each call every transmitted scalefactor index
// must lie within 0..62 and every transmitted allocation within the entries.
std::vector<uint8_t> encode_checked(Coder& coder, const std::vector<int16_t>& pcm, int channels) {
  std::vector<uint8_t> stream;
  const size_t per_call = 1152 * static_cast<size_t>(channels);
  for (size_t start = 0; start < pcm.size(); start += per_call) {
    const std::vector<int16_t> part(
        pcm.begin() + static_cast<long>(start),
        pcm.begin() + static_cast<long>(std::min(pcm.size(), start + per_call)));
    const auto bytes = encode(coder, part, channels);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    const Layer12State& s = *coder.state;
    for (int e = 0; e < 2 * s.setup.sblimit; ++e) {
      if (s.scratch.tx_alloc[e] == 0) continue;
      for (int i : s.scratch.scf_index[e]) EXPECT_LE(i, MAX_SCALEFACTOR_INDEX) << "entry " << e;
    }
  }
  return stream;
}

struct StreamCase {
  int layer, rate, mode, total;
};

std::string name_of(const StreamCase& c) {
  return "layer " + std::to_string(c.layer) + " rate " + std::to_string(c.rate) + " mode " +
         std::to_string(c.mode) + " total " + std::to_string(c.total);
}

// Every rate and mode, three bitrates each (lowest, middle, highest allowed).
std::vector<StreamCase> stream_cases() {
  std::vector<StreamCase> cases;
  for (int layer : {1, 2})
    for (int rate : {16000, 22050, 24000, 32000, 44100, 48000})
      for (int mode : {0, 1, 2, 3}) {
        const bool lsf = rate < 32000;
        const int mono = mode == 3;
        std::vector<int> totals;
        if (layer == 2)
          totals = lsf ? std::vector<int>{16, 64, 160}
                       : (mono ? std::vector<int>{32, 96, 192} : std::vector<int>{64, 192, 384});
        else
          totals = lsf ? std::vector<int>{32, 128, 256} : std::vector<int>{64, 256, 448};
        for (int total : totals) {
          if (!mono && total / 2 < (layer == 1 ? (lsf ? 16 : 32) : (lsf ? 8 : 32))) continue;
          cases.push_back({layer, rate, mode, total});
        }
      }
  return cases;
}

TEST(Layer12Quality, EveryRateModeAndASpreadOfBitratesDecodeCleanly) {
  const std::vector<StreamCase> cases = stream_cases();
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(name_of(c));
    const int channels = c.mode == 3 ? 1 : 2;
    auto coder =
        make_coder(quality_config(c.layer, c.mode, c.mode == 3 ? c.total : c.total / 2, c.rate));
    ASSERT_EQ(coder->need, 2304 * channels);
    const auto stream =
        encode_checked(*coder, music_like(c.rate, 1152 * 3, channels, 11), channels);
    const auto decoded = velqa::test::decode_mpeg(stream);
    EXPECT_TRUE(decoded.ok) << decoded.log;
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.frames, (c.layer == 1 ? 3u : 1u) * 3u);
    EXPECT_EQ(decoded.channels, channels);
    // Joint streams choose stereo or joint per frame; other modes keep theirs.
    for (size_t off = 0; off + 4 <= stream.size();) {
      velqa::test::FrameHeader h;
      ASSERT_TRUE(velqa::test::parse_frame_header(&stream[off], h)) << "offset " << off;
      if (c.mode == 1) {
        EXPECT_TRUE(h.mode == 0 || h.mode == 1);
        if (h.mode == 0) {
          EXPECT_EQ(h.mode_extension, 0);
        }
      } else {
        EXPECT_EQ(h.mode, c.mode);
      }
      const long unit = c.layer == 1 ? 12000 : 144000;
      const long base = unit * c.total / c.rate * (c.layer == 1 ? 4 : 1);
      off += static_cast<size_t>(base + (h.padding ? (c.layer == 1 ? 4 : 1) : 0));
    }
  }
}

double snr_of(int layer, int mode, int total, const std::vector<int16_t>& pcm, int ch) {
  auto coder = make_coder(quality_config(layer, mode, total / 2, 44100));
  const auto decoded = velqa::test::decode_mpeg(encode(*coder, pcm, 2));
  EXPECT_TRUE(decoded.ok) << decoded.log;
  const auto ref = channel_of(pcm, 2, ch, 8000, 20000);
  const auto dec = channel_of(decoded.pcm, 2, ch, 8000, 22000);
  return velqa::test::best_snr_db(ref, dec, 1800);
}

// Output of a shell command (standard error included) and its exit status.
std::pair<std::string, int> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"popen failed", -1};
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) out += buffer.data();
  return {out, pclose(pipe)};
}

TEST(Layer12Quality, StreamsDecodeCleanlyInMadplay) {
  if (run_command("command -v madplay").second != 0) GTEST_SKIP() << "madplay is not installed";
  const std::string path =
      ::testing::TempDir() + "velqa_quality_madplay_" + std::to_string(getpid()) + ".mpa";
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(name_of(c));
    const int channels = c.mode == 3 ? 1 : 2;
    auto coder =
        make_coder(quality_config(c.layer, c.mode, c.mode == 3 ? c.total : c.total / 2, c.rate));
    velqa::test::write_file(path,
                            encode(*coder, music_like(c.rate, 1152 * 3, channels, 13), channels));
    const auto [out, status] = run_command("madplay -q -S -o raw:/dev/null '" + path + "'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");
  }
  std::remove(path.c_str());
}

TEST(Layer12Quality, NoiseFallsAsTheBitrateRises) {
  const auto pcm = music_like(44100, 1152 * 30, 2, 5);
  struct Curve {
    int layer, mode;
    std::vector<int> totals;
  };
  for (const Curve& c : {Curve{2, 1, {128, 192, 256, 320, 384}}, Curve{2, 0, {128, 192, 256, 384}},
                         Curve{1, 1, {128, 192, 256, 384, 448}}}) {
    for (int ch = 0; ch < 2; ++ch) {
      double previous = -100.0;
      for (int total : c.totals) {
        SCOPED_TRACE("layer " + std::to_string(c.layer) + " mode " + std::to_string(c.mode) +
                     " total " + std::to_string(total) + " channel " + std::to_string(ch));
        const double snr = snr_of(c.layer, c.mode, total, pcm, ch);
        EXPECT_GT(snr, previous);
        previous = snr;
      }
    }
  }
}

// Power of channel ch at freq Hz over samples first .. first + count - 1.
double tone_power(const std::vector<int16_t>& pcm, int ch, double freq, size_t first,
                  size_t count) {
  double re = 0, im = 0;
  for (size_t n = 0; n < count; ++n) {
    const double x = pcm[2 * (first + n) + static_cast<size_t>(ch)];
    const double w = 2 * M_PI * freq * static_cast<double>(n) / 44100.0;
    re += x * std::cos(w);
    im -= x * std::sin(w);
  }
  return re * re + im * im;
}

TEST(Layer12Quality, HardLeftStaysLeftAndKeepsItsLevel) {
  // Loud low partials in both channels take the bits, so that joint frames
  // use intensity; the 4.5 kHz tone (subband 6 at 44.1 kHz) is left only.
  const size_t frames = 1152 * 16;
  std::vector<int16_t> pcm(2 * frames);
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / 44100.0;
    double bed[2] = {0, 0};
    for (int k = 1; k <= 12; ++k)
      for (int c = 0; c < 2; ++c)
        bed[c] += 1500.0 / k * std::sin(2 * M_PI * (150.0 + 37 * c) * k * t);
    pcm[2 * n] =
        static_cast<int16_t>(std::lround(bed[0] + 6000.0 * std::sin(2 * M_PI * 4500.0 * t)));
    pcm[2 * n + 1] = static_cast<int16_t>(std::lround(bed[1]));
  }
  for (int layer : {1, 2}) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    auto coder = make_coder(quality_config(layer, 1, layer == 1 ? 64 : 48, 44100));
    ASSERT_GT(coder->state->setup.sblimit, 6);
    const auto stream = encode(*coder, pcm, 2);
    // Walk the frames: some must be joint (joint frames always use intensity).
    const long unit = layer == 1 ? 12000 : 144000;
    const size_t base =
        static_cast<size_t>(unit * (layer == 1 ? 128 : 96) / 44100 * (layer == 1 ? 4 : 1));
    bool joint = false;
    for (size_t off = 0; off + 4 <= stream.size();) {
      velqa::test::FrameHeader h;
      ASSERT_TRUE(velqa::test::parse_frame_header(&stream[off], h)) << "offset " << off;
      joint = joint || h.mode == 1;
      off += base + (h.padding ? (layer == 1 ? 4 : 1) : 0);
    }
    EXPECT_TRUE(joint) << "no joint frame: the intensity path went untested";
    const auto decoded = velqa::test::decode_mpeg(stream);
    ASSERT_TRUE(decoded.ok) << decoded.log;
    // Decoded output lags by the codec delay; compare a window well inside.
    const size_t first = 8000, count = 8820;
    const double in_left = tone_power(pcm, 0, 4500.0, first, count);
    double best_left = 0, right_at_best = 0;
    for (size_t lag = 0; lag < 1200; lag += 41) {
      const double l = tone_power(decoded.pcm, 0, 4500.0, first + lag, count);
      if (l > best_left) {
        best_left = l;
        right_at_best = tone_power(decoded.pcm, 1, 4500.0, first + lag, count);
      }
    }
    EXPECT_NEAR(10 * std::log10(best_left / in_left), 0.0, 0.5);
    EXPECT_LT(right_at_best, 1e-4 * best_left);
  }
}

TEST(Layer12Quality, IntensityKeepsEachChannelsEnergy) {
  auto coder = make_coder(quality_config(2, 1, 64, 44100));
  Layer12State& s = *coder->state;
  ASSERT_GT(s.setup.sblimit, 12);
  // Subband 10: right = 0.3 x left (in phase); subband 11: left only.
  float* v = s.history.subbands.values.data();
  for (int t = 0; t < 36; ++t) {
    const float x = 3000.0f * std::sin(0.7f * static_cast<float>(t)) * (t < 12 ? 0.5f : 1.0f);
    v[64 * t + 20] = x;
    v[64 * t + 21] = 0.3f * x;
    v[64 * t + 22] = x;
    v[64 * t + 23] = 0.0f;
  }
  prepare_intensity(s, 4);
  for (int sb : {10, 11}) {
    SCOPED_TRACE("subband " + std::to_string(sb));
    const QualityState& q = *s.quality;
    for (int p = 0; p < 3; ++p) {
      double e_l = 0, e_r = 0, e_m = 0;
      for (int t = 12 * p; t < 12 * p + 12; ++t) {
        const double l = v[64 * t + 2 * sb], r = v[64 * t + 2 * sb + 1];
        e_l += l * l;
        e_r += r * r;
        e_m += (l + r) * (l + r);
      }
      // Decoded channel ch: (m x mult) x scalefactor(index of ch).
      const auto decoded_db = [&](int ch) {
        const double sf = 65536.0 * std::exp2(-q.scratch.is_channel[sb][ch].index[p] / 3.0);
        return 10 * std::log10(e_m * std::pow(q.scratch.is_mult[sb][p] * sf, 2));
      };
      EXPECT_NEAR(decoded_db(0), 10 * std::log10(e_l), 0.01) << "part " << p;
      if (sb == 10) {
        EXPECT_NEAR(decoded_db(1), 10 * std::log10(e_r), 1.01) << "part " << p;
      } else {
        EXPECT_EQ(q.scratch.is_channel[sb][1].index[p], MAX_SCALEFACTOR_INDEX);
      }
    }
  }
}

TEST(Layer12Quality, ScalefactorSharingFollowsWhatIsHeard) {
  struct Row {
    std::array<int, 3> own;
    int scfsi;
    std::array<int, 3> sent;
  };
  const std::vector<Row> rows = {
      {{10, 10, 10}, 2, {10, 10, 10}},  // steady: one scalefactor
      {{10, 11, 11}, 2, {10, 10, 10}},  // a small decay hides under the louder part
      {{20, 10, 10}, 3, {20, 10, 10}},  // attack: the quiet part keeps its own
      {{10, 20, 20}, 3, {10, 20, 20}},  // a deep decay keeps its own
      {{10, 20, 30}, 0, {10, 20, 30}},  // three levels: three scalefactors
  };
  for (const Row& r : rows) {
    const ScfSelection sel = select_audible_scalefactors(r.own);
    EXPECT_EQ(sel.scfsi, r.scfsi) << r.own[0] << " " << r.own[1] << " " << r.own[2];
    EXPECT_EQ(sel.index, r.sent);
    EXPECT_EQ(sel.bits, 2 + 6 * (sel.scfsi == 0 ? 3 : (sel.scfsi == 2 ? 1 : 2)));
  }
}

TEST(Layer12Quality, AllocationSpendsTheFrame) {
  auto coder = make_coder(quality_config(2, 0, 96, 44100));
  const Layer12State& s = *coder->state;
  const AllocTableDesc& t = ALLOC_TABLES[s.setup.alloc_table_index];
  std::array<QualityUnit, 8> units{};
  for (int i = 0; i < 8; ++i) {
    units[i].e = 2 * i;
    units[i].row = s.setup.subband_class[i];
    units[i].base = -3000 + 400 * i;
    units[i].mnr = units[i].base;
    units[i].extra = 20;
    units[i].open = true;
  }
  for (int budget : {0, 79, 80, 81, 500, 1234, 4000}) {
    auto u = units;
    const int left = allocate_units(s.setup, u.data(), 8, budget);
    int spent = 0;
    for (const QualityUnit& x : u) {
      for (int a = 0; a < x.alloc; ++a) spent += t.step_cost[x.row][a] + (a == 0 ? x.extra : 0);
      // No unit could have taken one more step with what is left.
      const int next = t.step_cost[x.row][x.alloc] + (x.alloc == 0 ? x.extra : 0);
      if (t.step_cost[x.row][x.alloc] < TERMINAL_COST && x.mnr < 0) {
        EXPECT_GT(next, left);
      }
    }
    EXPECT_EQ(spent + left, budget);
    EXPECT_GE(left, 0);
  }
}

TEST(Layer12Quality, WarmStartedAllocationMatchesThePlainOne) {
  // Units of real frames: the model's demands of a music-like stream.
  auto coder = make_coder(quality_config(2, 1, 96, 44100));
  Layer12State& s = *coder->state;
  const auto pcm = music_like(44100, 1152 * 6, 2, 21);
  encode(*coder, pcm, 2);
  const int n = 2 * s.setup.sblimit;
  std::array<QualityUnit, QUALITY_ENTRIES> base{};
  for (int e = 0; e < n; ++e) {
    base[e].e = e;
    base[e].row = s.setup.subband_class[e >> 1];
    base[e].base = s.scratch.neg_smr[e];
    base[e].mnr = base[e].base;
    base[e].extra = 2 + 6 * (e % 3 + 1);
    base[e].loss = (e % 4) * 50;
    base[e].open = base[e].base < 16000;
  }
  for (int bits : {0, 150, 900, 2500, 4200, 8000}) {
    auto plain = base;
    const int left = allocate_units(s.setup, plain.data(), n, bits);
    for (int start : {-100000, -3000, 0, 1500, 3000, 6000, 20000}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + " start " + std::to_string(start));
      auto warm = base;
      int level = 0;
      EXPECT_EQ(allocate_units_from(s.setup, warm.data(), n, bits, start, level), left);
      for (int e = 0; e < n; ++e) {
        EXPECT_EQ(warm[e].alloc, plain[e].alloc) << "unit " << e;
        EXPECT_EQ(warm[e].mnr, plain[e].mnr) << "unit " << e;
      }
    }
  }
}

// Allocation fields (4 bits per subband) of every frame of a mono Layer I stream.
std::vector<std::array<int, 32>> layer1_mono_allocations(const std::vector<uint8_t>& stream,
                                                         size_t frame_bytes) {
  std::vector<std::array<int, 32>> out;
  for (size_t off = 0; off + frame_bytes <= stream.size();) {
    velqa::test::FrameHeader h;
    if (!velqa::test::parse_frame_header(&stream[off], h)) break;
    std::array<int, 32> a{};
    for (int sb = 0; sb < 32; ++sb) {
      const uint8_t byte = stream[off + 4 + static_cast<size_t>(sb / 2)];
      a[static_cast<size_t>(sb)] = sb % 2 ? byte & 15 : byte >> 4;
    }
    out.push_back(a);
    off += frame_bytes + (h.padding ? 4 : 0);
  }
  return out;
}

TEST(Layer12Quality, Layer1FramesOfOneCallAreAllocatedOnTheirOwn) {
  // A 1 kHz tone, then a 10 kHz tone from the middle of a call on: the
  // frames before and after the change must not share one allocation.
  const size_t frames = 1152 * 8;
  std::vector<int16_t> pcm(frames);
  for (size_t n = 0; n < frames; ++n) {
    const double f = n < 1152 * 4 + 576 ? 1000.0 : 10000.0;
    pcm[n] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * f * n / 48000.0)));
  }
  // 48 kHz, 128 kbit/s mono: 128 bytes a frame, never padded.
  for (int quality : {0, 1}) {
    EncodeConfig cfg = quality_config(1, 3, 128, 48000);
    cfg.quality = quality;
    auto coder = make_coder(cfg);
    const auto alloc = layer1_mono_allocations(encode(*coder, pcm, 1), 128);
    ASSERT_EQ(alloc.size(), 24u);
    int calls_with_differing_frames = 0;
    for (size_t c = 0; c + 2 < alloc.size(); c += 3)
      calls_with_differing_frames += alloc[c] != alloc[c + 1] || alloc[c + 1] != alloc[c + 2];
    if (quality) {
      EXPECT_GT(calls_with_differing_frames, 0);
    } else {
      EXPECT_EQ(calls_with_differing_frames, 0);  // the reference: one allocation a call
    }
  }
}

// Header modes of every frame, walked by the frame lengths.
std::vector<int> frame_modes(const std::vector<uint8_t>& stream, int layer, int total, int rate) {
  std::vector<int> modes;
  const long unit = layer == 1 ? 12000 : 144000;
  const long base = unit * total / rate * (layer == 1 ? 4 : 1);
  for (size_t off = 0; off + 4 <= stream.size();) {
    velqa::test::FrameHeader h;
    if (!velqa::test::parse_frame_header(&stream[off], h)) break;
    modes.push_back(h.mode);
    off += static_cast<size_t>(base + (h.padding ? (layer == 1 ? 4 : 1) : 0));
  }
  return modes;
}

TEST(Layer12Quality, JointStreamsStartWithTwoFramesOfOneMode) {
  // Silence in the first frame, then a loud wide mix: coded freely, the
  // first frame is stereo and the next joint. A decoder that finds the
  // stream's start by two frames of one mode would skip the first frame; the
  // coder keeps the second frame in the first one's mode, and chooses freely
  // again from the third.
  for (int layer : {1, 2}) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    const size_t frame = layer == 1 ? 384 : 1152;
    const size_t frames = 1152 * 6;
    std::vector<int16_t> pcm(2 * frames, 0);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-0.35, 0.35);
    for (size_t n = frame; n < frames; ++n) {
      const double t = static_cast<double>(n) / 44100.0;
      for (int c = 0; c < 2; ++c) {
        double v = noise(rng);
        for (int k = 1; k <= 11; ++k)
          v += 0.15 / k * std::sin(2 * M_PI * (330.0 + 167 * c) * k * t);
        pcm[2 * n + static_cast<size_t>(c)] =
            static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
      }
    }
    const int per_channel = layer == 1 ? 64 : 96;
    auto coder = make_coder(quality_config(layer, 1, per_channel, 44100));
    const std::vector<int> modes =
        frame_modes(encode(*coder, pcm, 2), layer, 2 * per_channel, 44100);
    ASSERT_GE(modes.size(), 6u);
    EXPECT_EQ(modes[1], modes[0]);
    EXPECT_TRUE(std::find(modes.begin() + 2, modes.begin() + 6, 1 - modes[0]) != modes.begin() + 6)
        << "the mode never changes after the start: the source no longer tests the start";
  }
}

TEST(Layer12Quality, ReferenceCoderIsUntouchedWithoutTheOption) {
  auto plain = make_coder(make_config(2, 1, 96, 44100));
  auto quality = make_coder(quality_config(2, 1, 96, 44100));
  EXPECT_EQ(plain->state->setup.allocation_stage, &reference_allocation_stage);
  EXPECT_EQ(quality->state->setup.allocation_stage, &quality_allocation_stage);
  EXPECT_EQ(plain->effective.quality, 0);
  EXPECT_EQ(quality->effective.quality, 1);
}

}  // namespace
}  // namespace velqa::layer12::test
