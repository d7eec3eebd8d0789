// Scalefactor indices, scalefactor selection and the intensity stereo step.
#include "layer12/scalefactors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "layer12_test_util.h"

namespace velqa::layer12::test {
namespace {

// Checks the step from subband peaks to scalefactor indices, the sharing of indices among the
// three parts of a frame, and the summing of channels for intensity stereo. Index i stands for the
// scalefactor 65536 x 2^(-i/3), so a larger index means a smaller scalefactor, and sharing may
// only lower an index. The function under test takes the bit pattern of a float, hence the cast
// here. Stage tests write straight into the state of a coder that has been set up, run one stage
// and compare its results with values computed directly.
int32_t index_of(float m) { return scalefactor_index_from_bits(std::bit_cast<uint32_t>(m)); }

// Largest i <= 62 with 65536 x 2^(-i/3) > m, in double precision (62, the
// last index of the standard's table, also stands for silence).
int32_t reference_index(double m) {
  // Starting at 0 covers peaks of 65536 and more, which no scalefactor exceeds. Scalefactors fall
  // as i rises, so the last hit is the largest index.
  int32_t best = 0;
  for (int32_t i = 0; i <= 62; ++i)
    if (65536.0 * std::pow(2.0, -i / 3.0) > m) best = i;
  return best;
}

TEST(Scalefactors, IndexAtFullScale) {
  // The scalefactor must be strictly above the peak: index 3 is exactly 32768, so a peak of 32768
  // needs index 2 (about 41285), and the next float below it already fits index 3.
  EXPECT_EQ(index_of(32768.0f), 2);
  EXPECT_EQ(index_of(std::nextafter(32768.0f, 0.0f)), 3);
  EXPECT_EQ(index_of(0.0f), 62);
  EXPECT_EQ(index_of(1e-30f), 62);
  EXPECT_EQ(index_of(65535.0f), 0);
  // At or beyond 65536 the index would be negative: held at 0.
  EXPECT_EQ(index_of(65536.0f), 0);
  EXPECT_EQ(index_of(1e9f), 0);
  EXPECT_EQ(index_of(std::numeric_limits<float>::infinity()), 0);
}

TEST(Scalefactors, IndexMatchesTheDirectRule) {
  const uint32_t seed = 12345;
  std::mt19937 rng(seed);
  // Drawing the logarithm evenly gives each index a similar share, roughly 290 of the 20000 draws.
  // Drawing m itself evenly would hardly reach the high indices.
  std::uniform_real_distribution<double> log_m(std::log(0.01), std::log(65535.0));
  for (int n = 0; n < 20000; ++n) {
    const float m = static_cast<float>(std::exp(log_m(rng)));
    const int32_t ref = reference_index(m);
    const int32_t got = index_of(m);
    // Away from a scalefactor boundary both agree; at one, single precision decides.
    const double boundary = 65536.0 * std::pow(2.0, -std::max(ref, got) / 3.0);
    // If the two differ by one, the larger index names the scalefactor between them. Draws within
    // a millionth of it are skipped, except where the reference is 62.
    if (std::fabs(m - boundary) > boundary * 1e-6 || ref == 62) {
      ASSERT_EQ(got, ref) << "m " << m << " seed " << seed;
    }
  }
}

TEST(Scalefactors, FilterbankStageTakesThePeakOfEachPart) {
  auto coder = make_coder(make_config(2, 0, 96, 44100));
  Layer12State& s = *coder->state;
  const uint32_t seed = 99;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> v(-20000.0f, 20000.0f);
  for (float& x : s.history.left) x = v(rng);
  for (float& x : s.history.right) x = 0.0f;  // a silent channel
  filterbank_and_scalefactors_stereo(s);
  // Entry e is 2 x subband + channel, and each of the 36 time slots holds 64 entries. The peaks
  // come from the stage's own subband output, so this checks the indices and not the filter.
  for (int32_t e = 0; e < 2 * s.setup.sblimit; ++e) {
    for (int32_t p = 0; p < 3; ++p) {
      float peak = 0.0f;
      for (int32_t t = 12 * p; t < 12 * p + 12; ++t)
        peak = std::max(peak, std::fabs(s.history.subbands.values[64 * t + e]));
      EXPECT_EQ(s.scratch.scf_index[e][p], index_of(peak)) << "e " << e << " p " << p;
      if (e & 1) {
        EXPECT_EQ(s.scratch.scf_index[e][p], 62);
      }
    }
  }
}

TEST(Scalefactors, SelectionExamples) {
  struct Row {
    std::array<int32_t, 3> in;
    int32_t alloc;
    std::array<int32_t, 3> out;
    int32_t scfsi;
  };
  // Parts that share take the smallest index of their group, the largest scalefactor: {20, 5, 6}
  // becomes {20, 5, 5}. The allocation matters too, as {10, 12, 11} collapses to 10 with
  // allocation 2 but stays as it is with 0 or 1.
  const Row rows[] = {
      {{10, 10, 10}, 2, {10, 10, 10}, 2}, {{10, 12, 12}, 2, {10, 10, 10}, 2},
      {{10, 12, 11}, 2, {10, 10, 10}, 2}, {{10, 12, 11}, 0, {10, 12, 11}, 0},
      {{10, 12, 11}, 1, {10, 12, 11}, 0}, {{10, 10, 12}, 1, {10, 10, 12}, 1},
      {{12, 10, 10}, 0, {12, 10, 10}, 3}, {{5, 20, 40}, 3, {5, 20, 40}, 0},
      {{20, 5, 40}, 3, {20, 5, 40}, 0},   {{20, 5, 6}, 3, {20, 5, 5}, 3},
      {{11, 10, 20}, 3, {10, 10, 10}, 2},
  };
  for (const Row& r : rows) {
    // The selection rewrites the indices in place, so each row works on a copy.
    std::array<int32_t, 3> idx = r.in;
    EXPECT_EQ(select_entry_scalefactors(idx, r.alloc), r.scfsi) << r.in[0] << r.in[1] << r.in[2];
    EXPECT_EQ(idx, r.out);
  }
}

TEST(Scalefactors, SelectionNeverShrinksAScalefactorAndMatchesItsScfsi) {
  for (int32_t a = 0; a < 64; a += 3)
    for (int32_t b = 0; b < 64; b += 1)
      for (int32_t c = 0; c < 64; c += 2)
        for (int32_t alloc : {1, 2}) {
          const std::array<int32_t, 3> in = {a, b, c};
          std::array<int32_t, 3> idx = in;
          const int32_t scfsi = select_entry_scalefactors(idx, alloc);
          // A raised index would mean a scalefactor too small for the part's peak.
          for (int j = 0; j < 3; ++j) ASSERT_LE(idx[j], in[j]);
          // The transmitted pattern can carry the result.
          if (scfsi == 1) {
            // Pattern 1 sends one index for the first two parts, 2 one for all three, and 3 one
            // for the last two. Pattern 0 sends all three, so it sets no condition.
            ASSERT_EQ(idx[0], idx[1]);
          }
          if (scfsi == 2) {
            ASSERT_TRUE(idx[0] == idx[1] && idx[1] == idx[2]);
          }
          if (scfsi == 3) {
            ASSERT_EQ(idx[1], idx[2]);
          }
        }
}

TEST(Scalefactors, IntensityStepSumsIntoChannelZero) {
  EncodeConfig c = make_config(2, 1, 96, 44100);
  c.nsbstereo = 4;
  auto coder = make_coder(c);
  Layer12State& s = *coder->state;
  ASSERT_EQ(s.setup.bound, 4);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> v(-3000.0f, 3000.0f);
  for (float& x : s.history.subbands.values) x = v(rng);
  // Subband 10 silent in both channels.
  for (int t = 0; t < 36; ++t)
    s.history.subbands.values[64 * t + 20] = s.history.subbands.values[64 * t + 21] = 0.0f;
  // The step overwrites the left entries, so the sums are checked against a copy.
  const auto before = s.history.subbands.values;
  intensity_stereo(s);
  for (int32_t sb = 0; sb < 32; ++sb)
    for (int32_t p = 0; p < 3; ++p) {
      // Starting from the floor keeps the divisor above zero when a part is silent.
      float peak = INTENSITY_FLOOR;
      for (int32_t t = 12 * p; t < 12 * p + 12; ++t) {
        const int32_t i = 64 * t + 2 * sb;
        const float expected =
            sb >= s.setup.bound && sb < s.setup.sblimit ? before[i] + before[i + 1] : before[i];
        ASSERT_EQ(s.history.subbands.values[i], expected);
        ASSERT_EQ(s.history.subbands.values[i + 1], before[i + 1]);
        peak = std::max(peak, std::fabs(expected));
      }
      if (sb >= s.setup.bound && sb < s.setup.sblimit) {
        EXPECT_EQ(s.scratch.scf_mult[2 * sb][p], INTENSITY_HEADROOM / peak);
      }
    }
  // Entry 20 is the left one of silent subband 10, so its peak is the floor. The literals catch a
  // change of the constants that the check above would follow.
  EXPECT_EQ(s.scratch.scf_mult[20][1], 0.895f / 0.032768f);
}

TEST(Scalefactors, JointSelectionWithoutIntensitySubbandsEqualsStereo) {
  // A bound of 16 with 8 coded subbands (table 2 at 48000 Hz and 64 kbit/s).
  EncodeConfig c = make_config(2, 1, 32, 48000);
  c.nsbstereo = 16;
  auto joint = make_coder(c);
  auto stereo = make_coder(make_config(2, 0, 32, 48000));
  // With no subband from the bound up to sblimit, the intensity step has nothing to sum. The
  // comparison below rests on this.
  ASSERT_GE(joint->state->setup.bound, joint->state->setup.sblimit);
  const auto pcm = music_like(48000, 1152 * 2, 2, 11);
  const auto a = encode(*joint, pcm, 2);
  const auto b = encode(*stereo, pcm, 2);
  EXPECT_EQ(joint->state->scratch.scf_mult, stereo->state->scratch.scf_mult);
  EXPECT_EQ(joint->state->history.subbands.values, stereo->state->history.subbands.values);
  // The streams differ only in the header's mode field (192-byte frames).
  ASSERT_EQ(a.size(), 2u * 192);
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 192 == 3) continue;
    ASSERT_EQ(a[i], b[i]) << "byte " << i;
  }
}

}  // namespace
}  // namespace velqa::layer12::test
