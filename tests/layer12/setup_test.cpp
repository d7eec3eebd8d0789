// Layer I/II set-up: derived values, frame geometry, effective configuration.
#include <gtest/gtest.h>

#include <cmath>

#include "layer12/layer12_setup.h"
#include "layer12_test_util.h"

namespace velqa::layer12::test {
namespace {

// Repeats the model set-up on a throwaway PsyModel, from the rate, id and subband limit the coder
// has already derived, as a second opinion on effective.psy_lines. It reads setup.sblimit, so the
// coder's own set-up must have run first.
int32_t model_lines_for(const Coder& c, int32_t psy_lines) {
  auto model = std::make_unique<analysis::PsyModel>();
  return analysis::psy_setup(*model, c.params.sampling_frequency, c.state->setup.sblimit,
                             c.params.id, psy_lines, 0);
}

TEST(Layer12Setup, EffectiveConfiguration) {
  // The bitrate is per channel: 96 in stereo means 192 kbit/s in the stream. A request of -1
  // leaves the choice to set-up, and the effective columns hold what it must report.
  struct Row {
    int layer, mode, bitrate, rate, nsbstereo, bandwidth, max_sb, npass;  // request
    int e_mode, e_bitrate, e_nsbstereo, e_bandwidth, e_max_sb, e_npass;   // effective
    int bitrate_index, table, frame_bits, need;
  };
  // frame_bits is the frame less its 32-bit header and the allocation fields. Row one: 626 x 8 =
  // 5008, less 32 and 2 x 94, is 4788. Dual channel counts one channel: (2304 - 32 - 76) / 2 =
  // 1098. The effective bandwidth is trunc(rate / 64) times the subband limit.
  const Row rows[] = {
      // Layer II 44100 stereo 192: table 1 (B.2b), 30 subbands, 626-byte frames.
      {2, 0, 96, 44100, -1, 24000, -1, -1, 0, 96, 4, 689 * 30, 30, 1, 10, 1, 4788, 4608},
      // Layer I 48000 joint 384 with a bound of 8.
      {1, 1, 192, 48000, 8, 24000, -1, -1, 1, 192, 8, 750 * 30, 30, 1, 12, 5, 2880, 4608},
      // Layer II 22050 mono, default bitrate 56, two model passes.
      {2, 3, -1, 22050, -1, 24000, -1, -1, 3, 56, 4, 344 * 30, 30, 2, 7, 4, 2813, 2304},
      // Layer II 32000 dual 64: table 3 (12 subbands) limits the rate rule's 14.
      {2, 2, 32, 32000, -1, 24000, -1, -1, 2, 32, 4, 500 * 12, 12, 1, 4, 3, 1098, 4608},
      // Layer II 16000 mono 8: the rule's floor of 9 subbands, no model.
      {2, 3, 8, 16000, -1, 24000, -1, -1, 3, 8, 4, 250 * 9, 9, 0, 1, 4, 469, 2304},
      // Bandwidth below 1000 Hz counts as 1000: one subband at 48000 Hz.
      {2, 0, 96, 48000, -1, 500, -1, 2, 0, 96, 4, 750, 1, 2, 10, 0, 4400, 4608},
      // max_subbands and an explicit npass above 2.
      {2, 1, 64, 44100, 12, 24000, 10, 5, 1, 64, 12, 689 * 10, 10, 2, 8, 0, 3169, 4608},
      // A negative mode codes stereo; 160 kbit/s supports 25 subbands.
      {2, -1, 80, 44100, -1, 24000, -1, 0, 0, 80, 4, 689 * 25, 25, 0, 9, 0, 3968, 4608},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("layer " + std::to_string(r.layer) + " mode " + std::to_string(r.mode) + " rate " +
                 std::to_string(r.rate));
    EncodeConfig c = make_config(r.layer, r.mode, r.bitrate, r.rate);
    c.nsbstereo = r.nsbstereo;
    c.bandwidth_hz = r.bandwidth;
    c.max_subbands = r.max_sb;
    c.npass = r.npass;
    c.stereo_blend_lines = 5;
    auto coder = make_coder(c);
    // The values follow 1152 samples x channels x 2, so 4608 for two channels and 2304 for mono. A
    // refused request gives 0, and the test then stops before it reads the derived values.
    ASSERT_EQ(coder->need, r.need);
    const EncodeConfig& e = coder->effective;
    EXPECT_EQ(e.mode, r.e_mode);
    EXPECT_EQ(e.bitrate, r.e_bitrate);
    EXPECT_EQ(e.sample_rate, r.rate);
    EXPECT_EQ(e.nsbstereo, r.e_nsbstereo);
    EXPECT_EQ(e.filter_select, 1);
    EXPECT_EQ(e.bandwidth_hz, r.e_bandwidth);
    EXPECT_EQ(e.max_subbands, r.e_max_sb);
    EXPECT_EQ(e.stereo_blend_lines, 0);
    EXPECT_EQ(e.npass, r.e_npass);
    EXPECT_EQ(e.psy_lines, model_lines_for(*coder, -1));
    EXPECT_EQ(e.layer, r.layer);
    EXPECT_EQ(coder->params.bitrate_index, r.bitrate_index);
    EXPECT_EQ(coder->state->setup.alloc_table_index, r.table);
    EXPECT_EQ(coder->state->setup.frame_bits, r.frame_bits);
  }
}

TEST(Layer12Setup, FilterChoiceAndModelLinesAreReported) {
  EncodeConfig c = make_config(2, 0, 96, 44100);
  c.filter_select = 0;
  c.psy_lines = 100;
  auto coder = make_coder(c);
  EXPECT_EQ(coder->effective.filter_select, 0);
  EXPECT_EQ(coder->effective.psy_lines, model_lines_for(*coder, 100));
}

TEST(Layer12Setup, FrameGeometryAndPadding) {
  // 144 x 128000 / 44100 is 417 with remainder 42300, the byte count and the remainder expected
  // below.
  auto l2 = make_coder(make_config(2, 0, 64, 44100));  // 128 kbit/s
  EXPECT_EQ(l2->state->history.padding.frame_bytes, 417);
  EXPECT_EQ(l2->state->history.padding.remainder, 42300);
  EXPECT_EQ(l2->state->history.padding.slot_bytes, 1);
  EXPECT_EQ(l2->state->history.padding.accumulator, 44100);

  auto l1 = make_coder(make_config(1, 0, 192, 48000));  // 384 kbit/s
  EXPECT_EQ(l1->state->history.padding.frame_bytes, 384);
  EXPECT_EQ(l1->state->history.padding.remainder, 0);
  EXPECT_EQ(l1->state->history.padding.slot_bytes, 4);
  const auto stream = encode(*l1, music_like(48000, 1152 * 3, 2, 1), 2);
  ASSERT_EQ(stream.size(), 9u * 384);
  for (size_t off = 0; off < stream.size(); off += 384) {
    velqa::test::FrameHeader h;
    ASSERT_TRUE(velqa::test::parse_frame_header(&stream[off], h));
    EXPECT_EQ(h.padding, 0);
  }
}

TEST(Layer12Setup, LayerII128kFramesFollowTheAccumulator) {
  auto coder = make_coder(make_config(2, 0, 64, 44100));
  const auto stream = encode(*coder, music_like(44100, 1152 * 3, 2, 2), 2);
  // The sizes fit a countdown: 44100 - 42300 leaves 1800, so frame one is plain. 1800 - 42300
  // falls below zero, so frame two gets a byte and 44100 is added back, giving 3600. The same
  // happens in frame three.
  ASSERT_EQ(stream.size(), 417u + 418u + 418u);
  velqa::test::FrameHeader h;
  ASSERT_TRUE(velqa::test::parse_frame_header(&stream[0], h));
  EXPECT_EQ(h.padding, 0);
  ASSERT_TRUE(velqa::test::parse_frame_header(&stream[417], h));
  EXPECT_EQ(h.padding, 1);
  EXPECT_EQ(stream[417 + 2] & 0x02, 0x02);
}

TEST(Layer12Setup, DefaultBitratesAndModelPasses) {
  struct Row {
    int rate, mode, bitrate, npass, e_bitrate, e_npass;
  };
  // The 16000 Hz rows straddle the point where the model is switched off: mono 16 and stereo 2 x 8
  // both total 16 kbit/s and get no pass, while stereo 2 x 9 = 18 gets two. The last row shows
  // that -7 is taken as "choose for me", just like -1.
  const Row rows[] = {
      {44100, 0, -1, -1, 96, 1}, {22050, 0, -1, -1, 56, 2}, {32000, 1, -1, -1, 96, 1},
      {24000, 3, -1, -1, 56, 2}, {16000, 3, 16, -1, 16, 0}, {16000, 0, 8, -1, 8, 0},
      {16000, 0, 9, -1, 9, 2},   {48000, 3, 32, 0, 32, 0},  {48000, 3, 32, -7, 32, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rate);
    EncodeConfig c = make_config(2, r.mode, r.bitrate, r.rate);
    c.npass = r.npass;
    auto coder = make_coder(c);
    EXPECT_EQ(coder->effective.bitrate, r.e_bitrate);
    EXPECT_EQ(coder->effective.npass, r.e_npass);
  }
}

TEST(Layer12Setup, SubbandsForRate) {
  struct Row {
    int fs, bits, mode, expected;
  };
  const Row rows[] = {{44100, 4788, 0, 30}, {48000, 100, 3, 3},   {16000, 0, 0, 9},
                      {22050, 800, 0, 7},   {24000, 800, 0, 6},   {32000, 1000, 3, 13},
                      {32000, 100, 3, 5},   {24000, 2000, 1, 19}, {44100, 100000, 2, 30},
                      {44100, 1199, 0, 7},  {44100, 1200, 0, 8},  {48000, 2000, 2, 25}};
  for (const Row& r : rows) {
    // Rounds the scaled bits to units of 80, then applies the floor and the cap of 30. Stereo
    // halves the bits: 1199 gives 599, and 639 / 80 = 7; 1200 gives 600, and 640 / 80 = 8. The
    // floor wins at 22050 Hz with 800 bits: 440 / 80 = 5, but ceil(6.53) = 7.
    const int direct = std::min(30, std::max((int(r.bits * MODE_RATE_FACTOR[r.mode]) + 40) / 80,
                                             int(std::ceil(144000.0 / r.fs))));
    EXPECT_EQ(subbands_for_rate(r.fs, r.bits, r.mode), r.expected) << r.fs << " " << r.bits;
    EXPECT_EQ(direct, r.expected);
  }
}

TEST(Layer12Setup, BandwidthLimitOverridesTheRateFloor) {
  // Frequencies are raised to 1000 Hz, multiplied by 64 and divided by the rate with rounding:
  // (64000 + 24000) / 48000 = 1.
  EXPECT_EQ(bandwidth_subbands(500, 48000), 1);
  EXPECT_EQ(bandwidth_subbands(1000, 48000), 1);
  EXPECT_EQ(bandwidth_subbands(24000, 44100), 32);       // 35, held at 32 subbands
  EXPECT_EQ(bandwidth_subbands(2000000000, 44100), 32);  // no overflow
  EncodeConfig c = make_config(2, 3, 32, 16000);
  c.bandwidth_hz = 0;
  auto coder = make_coder(c);
  EXPECT_EQ(coder->state->setup.sblimit, 4);  // (64000 + 8000) / 16000, below the rate floor of 9
}

TEST(Layer12Setup, SubbandsThirtyAndThirtyOneAreNeverCodedInLayerI) {
  auto coder = make_coder(make_config(1, 0, 224, 44100));
  EXPECT_EQ(coder->state->setup.table_sblimit, 32);
  EXPECT_EQ(coder->state->setup.sblimit, 30);
}

TEST(Layer12Setup, LowRateFactorAndHighFrequencyPenalty) {
  // Both reduced factors lie on 1 - (24 - n) / 32, where n is the bitrate scaled by mode: 23 gives
  // 31/32, and stereo 16 gives n = 8 and 0.5. From n = 24 up there is no reduction.
  EXPECT_FLOAT_EQ(low_rate_factor_for(23, 3), 0.96875f);
  EXPECT_EQ(low_rate_factor_for(24, 3), 1.0f);
  EXPECT_EQ(low_rate_factor_for(32, 1), 1.0f);  // trunc(32 x 0.75) = 24
  EXPECT_FLOAT_EQ(low_rate_factor_for(16, 0), 0.5f);

  const HfPenalty none = build_hf_penalty(192, 0, 44100);  // 96 per channel
  // Entries hold two channels per subband, so a start of 64 lies past all 32 subbands and means no
  // penalty.
  EXPECT_EQ(none.start, 64);
  for (int32_t p : none.penalty) EXPECT_EQ(p, 0);

  // 32 kbit/s per channel at 44100 Hz: the penalty rises from subband 7.26.
  const HfPenalty h = build_hf_penalty(64, 0, 44100);
  const double x = 32.0 / 44100.0 * 10000.0;
  // 14 is 2 x trunc(7.26). Subband 7 lies just below x, so its negative product is clamped to 0;
  // subband 8 is the first with a real penalty, trunc(0.744 x 170) = 126.
  EXPECT_EQ(h.start, 14);
  for (int sb = 0; sb < 30; ++sb) {
    const int direct = sb < 7 ? 0 : std::clamp(int((sb - x) * 170.0), 0, 5000);
    EXPECT_EQ(h.penalty[2 * sb], direct) << sb;
    EXPECT_EQ(h.penalty[2 * sb + 1], direct) << sb;
  }
  // At low rates and low sample rates x stays at least 3.
  EXPECT_EQ(build_hf_penalty(8, 3, 48000).start, 6);
  // 8 / 48000 x 10000 is only 1.67, so 3 is used: (29 - 3) x 170 = 4420.
  EXPECT_EQ(build_hf_penalty(8, 3, 48000).penalty[2 * 29], 4420);
}

TEST(Layer12Setup, RefusesOtherLayersAndModes) {
  // A refusal shows as a need of 0, which a caller has to check before coding.
  for (int layer : {3, 7}) EXPECT_EQ(make_coder(make_config(layer, 0, 96, 44100))->need, 0);
  EXPECT_EQ(make_coder(make_config(2, 4, 96, 44100))->need, 0);
  // A reserved rate index (sample rate 1) would give frames past the output room.
  EXPECT_EQ(make_coder(make_config(2, 0, 96, 1))->need, 0);
}

// Set-up is the one reset point: a state that has coded a stream (another
// layer, mode and coder) codes the next stream as a fresh state does.
TEST(Layer12Setup, SetUpAgainCodesLikeAFreshState) {
  const auto stereo_pcm = music_like(44100, 1152 * 6, 2, 5);
  const auto mono_pcm = music_like(44100, 1152 * 6, 1, 5);
  struct Row {
    int layer, mode, bitrate, quality;
  };
  // Each row follows each row, itself included, so 16 transitions cover changes of layer, channel
  // count and quality.
  const Row rows[] = {{2, 1, 64, 1}, {1, 3, 96, 0}, {2, 2, 96, 0}, {1, 1, 128, 1}};
  for (const Row& first : rows) {
    for (const Row& second : rows) {
      SCOPED_TRACE(testing::Message() << "L" << first.layer << " M" << first.mode << " then L"
                                      << second.layer << " M" << second.mode);
      EncodeConfig a = make_config(first.layer, first.mode, first.bitrate, 44100);
      a.quality = first.quality;
      EncodeConfig b = make_config(second.layer, second.mode, second.bitrate, 44100);
      b.quality = second.quality;
      auto used = make_coder(a);
      encode(*used, first.mode == 3 ? mono_pcm : stereo_pcm, first.mode == 3 ? 1 : 2);
      // layer12_setup is not handed the coder's own layer field, so it has to be brought in line
      // with b by hand before encoding.
      used->layer = b.layer;
      used->need = layer12_setup(*used->state, b, used->params, used->effective);
      auto fresh = make_coder(b);
      ASSERT_EQ(used->need, fresh->need);
      const auto& pcm = second.mode == 3 ? mono_pcm : stereo_pcm;
      const int channels = second.mode == 3 ? 1 : 2;
      EXPECT_EQ(encode(*used, pcm, channels), encode(*fresh, pcm, channels));
    }
  }
}

TEST(Layer12Setup, PackingParameters) {
  EncodeConfig c = make_config(2, 1, 96, 44100);
  // A bound of 16 subbands is 32 entries, two for each subband.
  c.nsbstereo = 40;  // mode extension 3: bound 16
  auto joint = make_coder(c);
  const PackingParams& pk = joint->state->layout.packing;
  EXPECT_EQ(joint->state->setup.entry_step, 1);
  EXPECT_EQ(pk.joint, 1);
  EXPECT_EQ(pk.bound_entries, 32);
  EXPECT_EQ(joint->state->setup.table_sblimit, 30);
  // The four classes add up to the 30 subbands of table_sblimit.
  EXPECT_EQ(ALLOC_TABLES[joint->state->setup.alloc_table_index].class_count,
            (std::array<int32_t, 4>{3, 8, 12, 7}));
  // Mono keeps the layout of two entries per subband and steps over every second one, so its bound
  // is 2 x 30 = 60 entries.
  auto mono = make_coder(make_config(2, 3, 96, 44100));
  EXPECT_EQ(mono->state->setup.entry_step, 2);
  EXPECT_EQ(mono->state->layout.packing.bound_entries, 60);
  EXPECT_EQ(mono->state->layout.packing.joint, 0);
}

}  // namespace
}  // namespace velqa::layer12::test
