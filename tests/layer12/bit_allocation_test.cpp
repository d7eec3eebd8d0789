// Bit allocation: the water-filling, its stop rules, the pass-1 refunds and
// the variants by mode; the model stage's scalefactor level and adjustments.
#include "layer12/bit_allocation.h"

#include <gtest/gtest.h>

#include <random>

#include "layer12_test_util.h"

namespace velqa::layer12::test {
namespace {

// A Layer II stream of table 1 (44100 Hz, 192 kbit/s, 30 subbands), with
// every metric cleared so that a test can place its own demands.
std::unique_ptr<Coder> table1_coder(int mode, int nsbstereo = -1) {
  EncodeConfig c = make_config(2, mode, mode == 3 ? 192 : 96, 44100);
  c.nsbstereo = nsbstereo;
  auto coder = make_coder(c);
  coder->state->scratch.neg_smr.fill(NOTHING_TO_CODE);
  coder->state->scratch.scfsi.fill(0);
  return coder;
}

// Bits that the allocation of entries first, first + step, ... has spent.
int32_t spent_bits(const Layer12State& s, int32_t first, int32_t step) {
  int32_t bits = 0;
  for (int32_t e = first; e < 2 * s.setup.sblimit; e += step)
    for (int32_t i = 0; i < s.scratch.alloc_index[e]; ++i) bits += s.history.alloc_steps[e][i].cost;
  return bits;
}

TEST(BitAllocation, ScalefactorLevel) {
  EXPECT_EQ(scalefactor_level(0), -9380);
  EXPECT_EQ(scalefactor_level(48), 268);
  EXPECT_EQ(scalefactor_level(49), NOTHING_TO_CODE);
  EXPECT_EQ(scalefactor_level(63), NOTHING_TO_CODE);
}

// The water-filling exactly as described, one statement per rule (pass 0).
struct ReferenceResult {
  std::array<int32_t, ENTRIES> alloc{};
  std::array<int32_t, ENTRIES> metric{};
  int32_t bits_left = 0;
};
ReferenceResult reference_pass0(const Layer12State& s, int32_t step, bool mono) {
  ReferenceResult r;
  r.metric = s.scratch.neg_smr;
  r.bits_left = s.setup.frame_bits;
  AllocSteps steps = s.history.alloc_steps;
  for (auto& row : steps) row[0].cost = 80;
  int32_t window = 200;
  for (;;) {
    int32_t m = 1 << 30;
    for (int32_t e = 0; e < 2 * s.setup.sblimit; e += step) m = std::min(m, r.metric[e]);
    if (mono ? m + window >= 16000 : m >= 16000) return r;
    for (int32_t e = 0; e < 2 * s.setup.sblimit; e += step) {
      if (r.metric[e] > m + window) continue;
      const AllocStep st = steps[e][r.alloc[e]];
      if (st.cost > r.bits_left) {
        r.metric[e] = 16000;
      } else {
        ++r.alloc[e];
        r.metric[e] += st.gain;
        r.bits_left -= st.cost;
        if (r.bits_left < 12) return r;
      }
    }
    if (r.bits_left < 12) return r;
    window = 50;
  }
}

TEST(BitAllocation, MatchesTheRuleAsWritten) {
  const uint32_t seed = 777;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> metric(-9000, 17000), budget(0, 5000), pick(0, 9);
  for (int mode : {0, 3}) {
    auto coder = table1_coder(mode);
    Layer12State& s = *coder->state;
    const int32_t step = mode == 3 ? 2 : 1;
    for (int n = 0; n < 400; ++n) {
      s.setup.frame_bits = budget(rng);
      s.scratch.neg_smr.fill(NOTHING_TO_CODE);
      for (int32_t e = 0; e < 60; e += step)
        s.scratch.neg_smr[e] = pick(rng) == 0 ? NOTHING_TO_CODE : metric(rng);
      const ReferenceResult ref = reference_pass0(s, step, mode == 3);
      if (mode == 3)
        allocate_mono(s, 0);
      else
        allocate_stereo(s, 0);
      ASSERT_EQ(s.scratch.alloc_index, ref.alloc) << "seed " << seed << " case " << n;
      ASSERT_EQ(s.scratch.neg_smr, ref.metric) << "seed " << seed << " case " << n;
      ASSERT_EQ(s.scratch.bits_left[0], ref.bits_left) << "seed " << seed << " case " << n;
    }
  }
}

TEST(BitAllocation, StopsWithFewerThanTwelveBitsLeft) {
  auto coder = table1_coder(0);
  Layer12State& s = *coder->state;
  s.setup.frame_bits = 90;
  s.scratch.neg_smr[0] = -10000;
  allocate_stereo(s, 0);
  EXPECT_EQ(s.scratch.alloc_index[0], 1);
  EXPECT_EQ(s.scratch.bits_left[0], 10);
  EXPECT_EQ(s.scratch.neg_smr[0], -9300);  // stepped once, not dropped out
}

TEST(BitAllocation, UnaffordableEntryDropsOutForGoodAndPass1Refunds) {
  auto coder = table1_coder(0);
  Layer12State& s = *coder->state;
  s.setup.frame_bits = 100;
  s.scratch.neg_smr[0] = -10000;
  s.scratch.neg_smr[2] = -10000;
  allocate_stereo(s, 0);
  // Entry 0 takes the first step (80 bits); entry 2's first step no longer
  // fits; entry 0's second (48 bits) does not fit either.
  EXPECT_EQ(s.scratch.alloc_index[0], 1);
  EXPECT_EQ(s.scratch.alloc_index[2], 0);
  EXPECT_EQ(s.scratch.neg_smr[0], DROPPED_OUT);
  EXPECT_EQ(s.scratch.neg_smr[2], DROPPED_OUT);
  EXPECT_EQ(s.scratch.bits_left[0], 20);
  // Pass 1: scfsi 2 costs 68 instead of 80, so 12 bits come back.
  s.scratch.scfsi[0] = 2;
  allocate_stereo(s, 1);
  EXPECT_EQ(s.scratch.bits_left[0], 32);
  EXPECT_EQ(s.scratch.alloc_index[0], 1);
  EXPECT_EQ(s.history.alloc_steps[0][0].cost, 68);
  EXPECT_EQ(s.history.alloc_steps[2][0].cost, 80);  // scfsi 0
}

TEST(BitAllocation, DroppedEntryIsNotRevivedByRefunds) {
  auto coder = table1_coder(0);
  Layer12State& s = *coder->state;
  // Subband 3 (class 1): steps of 80 and 24 bits. 100 bits: the second step
  // (24 > 20) drops the entry out; pass 1 gives 12 back (32 >= 24).
  s.setup.frame_bits = 100;
  s.scratch.neg_smr[6] = -10000;
  allocate_stereo(s, 0);
  ASSERT_EQ(s.scratch.alloc_index[6], 1);
  ASSERT_EQ(s.scratch.bits_left[0], 20);
  s.scratch.scfsi[6] = 2;
  allocate_stereo(s, 1);
  EXPECT_EQ(s.scratch.bits_left[0], 32);
  EXPECT_EQ(s.scratch.alloc_index[6], 1);
}

TEST(BitAllocation, SpendsExactlyWhatItCounts) {
  auto coder = table1_coder(0);
  Layer12State& s = *coder->state;
  for (int32_t e = 0; e < 60; ++e) s.scratch.neg_smr[e] = -6000 + 97 * e;
  allocate_stereo(s, 0);
  EXPECT_EQ(spent_bits(s, 0, 1), s.setup.frame_bits - s.scratch.bits_left[0]);
  EXPECT_GE(s.scratch.bits_left[0], 0);
}

TEST(BitAllocation, MonoUsesChannelZeroEntriesOnly) {
  auto coder = table1_coder(3);
  Layer12State& s = *coder->state;
  for (int32_t e = 0; e < 60; ++e) s.scratch.neg_smr[e] = -5000;
  allocate_mono(s, 0);
  for (int32_t e = 1; e < 60; e += 2) EXPECT_EQ(s.scratch.alloc_index[e], 0);
  EXPECT_GT(s.scratch.alloc_index[0], 0);
  EXPECT_EQ(spent_bits(s, 0, 2), s.setup.frame_bits - s.scratch.bits_left[0]);
}

TEST(BitAllocation, MonoStopsWhenTheWindowReachesTheDropOutMark) {
  auto coder = table1_coder(3);
  Layer12State& s = *coder->state;
  s.scratch.neg_smr[0] = 15850;  // 15850 + 200 >= 16000: nothing happens
  allocate_mono(s, 0);
  EXPECT_EQ(s.scratch.alloc_index[0], 0);
  auto stereo = table1_coder(0);
  stereo->state->scratch.neg_smr[0] = 15850;
  allocate_stereo(*stereo->state, 0);
  EXPECT_EQ(stereo->state->scratch.alloc_index[0], 1);
}

TEST(BitAllocation, JointIntensitySubbandIsAllocatedOnceInChannelZero) {
  auto coder = table1_coder(1, 4);
  Layer12State& s = *coder->state;
  ASSERT_EQ(s.setup.coded_bound, 4);
  // Subband 10: channel 1 is the more demanding; subband 11 ranks between.
  s.scratch.neg_smr[20] = -500;
  s.scratch.neg_smr[21] = -3000;
  s.scratch.neg_smr[22] = -2000;
  s.setup.frame_bits = 110;  // one first step of an intensity subband (100 bits)
  allocate_joint(s, 0);
  EXPECT_EQ(s.scratch.alloc_index[20], 1);
  EXPECT_EQ(s.scratch.alloc_index[21], 0);
  EXPECT_EQ(s.scratch.alloc_index[22], 0);
  EXPECT_EQ(s.scratch.neg_smr[21], NOTHING_TO_CODE);  // parked: never transmitted
  EXPECT_EQ(s.scratch.bits_left[0], 10);
  // Pass 1: 68 + 80 - 60 = 88 bits for scfsi 2 and 0: 12 back.
  s.scratch.scfsi[20] = 2;
  s.scratch.scfsi[21] = 0;
  allocate_joint(s, 1);
  EXPECT_EQ(s.history.alloc_steps[20][0].cost, 88);
  EXPECT_EQ(s.scratch.alloc_index[21], 0);
  EXPECT_GE(s.scratch.bits_left[0], 10);
}

// The second channel of an intensity subband is never transmitted, so it
// must never take a step: with metrics near the drop-out mark the first
// sweep's window reaches past 16000, and a parked entry taken in would be
// charged bits that no frame carries (both passes).
TEST(BitAllocation, ParkedIntensityEntriesNeverTakeAStep) {
  auto coder = table1_coder(1, 4);
  Layer12State& s = *coder->state;
  ASSERT_EQ(s.setup.coded_bound, 4);
  for (int32_t e = 0; e < 2 * s.setup.sblimit; ++e)
    s.scratch.neg_smr[e] = DROPPED_OUT - 40 + (e % 7);
  s.setup.frame_bits = 4866;
  allocate_joint(s, 0);
  s.scratch.scfsi.fill(2);
  allocate_joint(s, 1);
  int32_t intensity_steps = 0;
  for (int32_t sb = s.setup.coded_bound; sb < s.setup.sblimit; ++sb) {
    EXPECT_EQ(s.scratch.alloc_index[2 * sb + 1], 0) << "subband " << sb;
    intensity_steps += s.scratch.alloc_index[2 * sb];
  }
  EXPECT_GT(intensity_steps, 0);
  // What was charged is what the transmitted allocations cost.
  EXPECT_EQ(s.setup.frame_bits - s.scratch.bits_left[0], spent_bits(s, 0, 1));
}

TEST(BitAllocation, JointBelowTheBoundIsStereo) {
  auto joint = table1_coder(1, 16);
  auto stereo = table1_coder(0);
  for (auto* s : {joint->state.get(), stereo->state.get()}) {
    for (int32_t e = 0; e < 32; ++e) s->scratch.neg_smr[e] = -4000 + 151 * e;
    s->setup.frame_bits = 1500;
    s->setup.sblimit = 16;
    s->setup.coded_bound = std::min(s->setup.bound, s->setup.sblimit);
  }
  allocate_joint(*joint->state, 0);
  allocate_stereo(*stereo->state, 0);
  EXPECT_EQ(joint->state->scratch.alloc_index, stereo->state->scratch.alloc_index);
  EXPECT_EQ(joint->state->scratch.bits_left[0], stereo->state->scratch.bits_left[0]);
}

TEST(BitAllocation, Layer1IntensityFirstStepCostsTwoScalefactors) {
  EncodeConfig c = make_config(1, 1, 192, 44100);
  c.nsbstereo = 4;
  auto coder = make_coder(c);
  Layer12State& s = *coder->state;
  s.scratch.neg_smr.fill(NOTHING_TO_CODE);
  s.scratch.neg_smr[20] = -3000;  // intensity subband 10
  s.scratch.neg_smr[2] = -3000;   // subband 1, channel 0
  allocate_joint(s, 0);
  EXPECT_EQ(s.history.alloc_steps[20][0].cost, 36);
  EXPECT_EQ(s.history.alloc_steps[2][0].cost, 30);
  EXPECT_EQ(spent_bits(s, 0, 1), s.setup.frame_bits - s.scratch.bits_left[0]);
  // Layer I has no second pass.
  const auto before = s.scratch.alloc_index;
  const int32_t left = s.scratch.bits_left[0];
  allocate_joint(s, 1);
  EXPECT_EQ(s.scratch.alloc_index, before);
  EXPECT_EQ(s.scratch.bits_left[0], left);
}

TEST(BitAllocation, DualChannelsHaveSeparateBudgets) {
  auto a = table1_coder(2);
  auto b = table1_coder(2);
  for (auto* s : {a->state.get(), b->state.get()}) {
    s->setup.frame_bits = 200;
    s->scratch.neg_smr[0] = 15000;  // channel 0: one entry, out after two steps (80 + 48 bits)
  }
  // Channel 1 far more demanding in b.
  for (int32_t e = 1; e < 60; e += 2) b->state->scratch.neg_smr[e] = -9000;
  allocate_dual(*a->state, 0);
  allocate_dual(*b->state, 0);
  EXPECT_EQ(a->state->scratch.alloc_index[0], b->state->scratch.alloc_index[0]);
  EXPECT_EQ(a->state->scratch.bits_left[0], b->state->scratch.bits_left[0]);
  for (auto* s : {a->state.get(), b->state.get()}) {
    EXPECT_EQ(spent_bits(*s, 0, 2), 200 - s->scratch.bits_left[0]);
    EXPECT_EQ(spent_bits(*s, 1, 2), 200 - s->scratch.bits_left[1]);
  }
  // Channel 1 of a has nothing to code and keeps its whole budget; b's
  // channel 1 cannot use what channel 0 left.
  EXPECT_EQ(a->state->scratch.bits_left[1], 200);
  EXPECT_LT(b->state->scratch.bits_left[1], MIN_USEFUL_BITS + 80);
  EXPECT_EQ(b->state->scratch.bits_left[0], 72);
}

TEST(BitAllocation, LowRateFactorScalesNegativeMetrics) {
  auto coder = table1_coder(0);
  Layer12State& s = *coder->state;
  s.setup.low_rate_factor = 0.5f;
  s.scratch.neg_smr[0] = -3001;
  s.scratch.neg_smr[1] = 500;
  s.scratch.neg_smr[2] = -1;
  apply_low_rate_factor(s.setup, s.scratch);
  EXPECT_EQ(s.scratch.neg_smr[0], -1500);
  EXPECT_EQ(s.scratch.neg_smr[1], 500);
  EXPECT_EQ(s.scratch.neg_smr[2], 0);
  s.setup.low_rate_factor = 1.0f;
  s.scratch.neg_smr[0] = -3001;
  apply_low_rate_factor(s.setup, s.scratch);
  EXPECT_EQ(s.scratch.neg_smr[0], -3001);
}

TEST(BitAllocation, HighFrequencyPenaltyAddsFromItsStart) {
  auto coder = make_coder(make_config(2, 0, 32, 44100));  // 64 kbit/s
  Layer12State& s = *coder->state;
  ASSERT_LT(s.setup.hf_penalty_start, 2 * s.setup.sblimit);
  s.scratch.neg_smr.fill(-1000);
  apply_hf_penalty(s.setup, s.scratch);
  for (int32_t e = 0; e < 2 * s.setup.sblimit; ++e)
    EXPECT_EQ(s.scratch.neg_smr[e],
              -1000 + (e >= s.setup.hf_penalty_start ? s.setup.hf_penalty[e] : 0))
        << e;
  EXPECT_EQ(s.scratch.neg_smr[2 * s.setup.sblimit], -1000);
}

TEST(BitAllocation, SilentChannelGetsNoBitsWithoutTheModel) {
  EncodeConfig c = make_config(2, 0, 96, 44100);
  c.npass = 0;
  auto coder = make_coder(c);
  std::vector<int16_t> pcm = music_like(44100, 1152 * 2, 2, 4);
  for (size_t n = 1; n < pcm.size(); n += 2) pcm[n] = 0;
  encode(*coder, pcm, 2);
  const Layer12State& s = *coder->state;
  for (int32_t e = 1; e < 2 * s.setup.sblimit; e += 2) {
    EXPECT_EQ(s.scratch.alloc_index[e], 0) << e;
    EXPECT_EQ(s.scratch.scf_index[e][0], 62);
  }
  EXPECT_GT(s.scratch.alloc_index[0], 0);
}

}  // namespace
}  // namespace velqa::layer12::test
