// Model set-up and the two entries: variant choice, memory reset, silence,
// white noise and tones, for every stream kind.
#include "analysis/psy_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "analysis/analysis_kernels.h"
#include "analysis/psy_entries.h"
#include "analysis/psy_fast_math.h"
#include "analysis/psy_spectrum.h"
#include "analysis/psy_threshold.h"

namespace velqa::analysis {
namespace {

constexpr double PI = std::numbers::pi;
// The largest offset handed to an analysis call is 1408, which leaves 512 samples after it, half
// of a 1024-point block. A shorter buffer would let a block centred there run past the end.
constexpr int32_t BUFFER_LENGTH = 1920;

// Builds a model with the default kernel set. The arguments go to psy_setup in the same order, so
// a psy_lines of -1 asks for phase tracking on all model lines.
std::unique_ptr<PsyModel> make_model(int32_t sri, int32_t nsb, int32_t mpeg_id, int32_t psy_lines,
                                     int32_t layer3) {
  auto m = std::make_unique<PsyModel>();
  psy_setup(*m, sri, nsb, mpeg_id, psy_lines, layer3);
  return m;
}

using Buffer = std::array<float, BUFFER_LENGTH>;

// A buffer with a sine of `amplitude` at FFT line `line` of an n-point analysis;
// `start` shifts time so successive buffers continue the same tone.
Buffer sine_buffer(double line, int32_t n, double amplitude, int64_t start) {
  Buffer b{};
  for (int32_t i = 0; i < BUFFER_LENGTH; ++i) {
    // The product starts with doubles, so dividing by n is never an integer division. The 0.4
    // offset keeps the sine from starting at zero. A fixed change of start from buffer to buffer
    // turns the phase of the line by a fixed amount, which is what makes the tone predictable.
    b[i] = static_cast<float>(amplitude * std::sin(2.0 * PI * line * (start + i) / n + 0.4));
  }
  return b;
}

// Whole-number samples, with no clamp to the 16-bit range. The generator is taken by reference, so
// successive calls continue one random sequence and give different blocks; a copy would repeat the
// same noise.
Buffer noise_buffer(std::mt19937& rng, double rms) {
  std::normal_distribution<double> g(0.0, rms);
  Buffer b{};
  for (float& s : b) s = static_cast<float>(std::round(g(rng)));
  return b;
}

struct VariantCase {
  int32_t layer3, mpeg_id, lines_per_subband;
};

TEST(PsySetup, VariantChoice) {
  // Only Layer I/II with mpeg_id 0 uses 8 lines per subband and the 512-point transform. The other
  // three cases use 16 lines and 1024 points, since 64 times the lines per subband is the
  // transform length. With 30 subbands that makes 240 or 480 model lines.
  const VariantCase cases[] = {{1, 1, 16}, {1, 0, 16}, {0, 1, 16}, {0, 0, 8}};
  for (const VariantCase& c : cases) {
    auto m = make_model(0, 30, c.mpeg_id, -1, c.layer3);
    EXPECT_EQ(m->lines_per_subband, c.lines_per_subband);
    EXPECT_EQ(m->kernels, &analysis_kernels(KernelSet::kBest));
    EXPECT_EQ(m->fft, c.lines_per_subband == 16 ? m->kernels->fft_1024 : m->kernels->fft_512);
    EXPECT_EQ(m->map_subbands,
              c.lines_per_subband == 16 ? &psy_map_subbands_16 : &psy_map_subbands_8);
    EXPECT_EQ(m->model_lines, 30 * c.lines_per_subband);
  }
}

// The set-up flag picks the scalar table; a later set-up picks again.
TEST(PsySetup, KernelSetFlagChoosesTheTable) {
  auto m = std::make_unique<PsyModel>();
  psy_setup(*m, 0, 30, 0, -1, 0, KernelSet::kScalar);
  EXPECT_EQ(m->kernels, &analysis_kernels(KernelSet::kScalar));
  EXPECT_STREQ(m->kernels->name, "scalar");
  EXPECT_EQ(m->fft, &psy_fft_512_scalar);
  // The same object is set up again without the flag, so the scalar choice from the first call
  // must not stick.
  psy_setup(*m, 0, 30, 1, -1, 1);
  EXPECT_EQ(m->kernels, &analysis_kernels(KernelSet::kBest));
  EXPECT_EQ(m->fft, analysis_kernels(KernelSet::kBest).fft_1024);
}

TEST(PsySetup, LineCountsAndPhaseLines) {
  struct Case {
    int32_t nsb, mpeg_id, psy_lines, layer3, model_lines, phase_lines;
  };
  // A psy_lines of -1 tracks all model lines, and a larger request is capped: 24 subbands of 16
  // lines give 384, so 412 becomes 384. A request of 206 is below 480 and stays. Both 0 requested
  // lines and 0 subbands give 0.
  const Case cases[] = {
      {32, 1, -1, 0, 480, 480},  {27, 1, -1, 0, 432, 432},  {30, 0, -1, 0, 240, 240},
      {30, 1, 206, 1, 480, 206}, {24, 0, 412, 1, 384, 384}, {8, 1, 0, 0, 128, 0},
      {0, 1, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto m = make_model(0, c.nsb, c.mpeg_id, c.psy_lines, c.layer3);
    EXPECT_EQ(m->model_lines, c.model_lines);
    EXPECT_EQ(m->phase_lines, c.phase_lines);
    // The return value is the phase line count, also when the model has already been set up.
    EXPECT_EQ(psy_setup(*m, 0, c.nsb, c.mpeg_id, c.psy_lines, c.layer3), c.phase_lines);
  }
}

// Compares raw bytes, which is stricter than comparing values: 0.0 and -0.0 differ, and padding
// and entries past the last partition count as well. Set-up therefore has to leave the unused
// parts the same each time.
bool same_partitions(const PsyModel& a, const PsyModel& b) {
  return std::memcmp(&a.partitions, &b.partitions, sizeof(PsyPartitionData)) == 0;
}

TEST(PsySetup, RateIndexThreeActsAsZero) {
  for (int32_t layer3 = 0; layer3 < 2; ++layer3) {
    auto a = make_model(3, 30, 1, -1, layer3);
    auto b = make_model(0, 30, 1, -1, layer3);
    // The stored index is already the replaced one, so later lookups by rate never see 3.
    EXPECT_EQ(a->sample_rate_index, 0);
    EXPECT_TRUE(same_partitions(*a, *b));
  }
}

TEST(PsySetup, SecondSetupRebuildsAndClears) {
  auto fresh = make_model(1, 27, 1, -1, 0);
  // Starts with another rate, subband count, layer and phase line count, and is then run on noise,
  // so that anything the second set-up fails to rewrite differs from the fresh model.
  auto m = make_model(2, 8, 0, 100, 1);
  std::mt19937 rng(3);
  std::printf("seed 3\n");
  const Buffer b = noise_buffer(rng, 3000.0);
  Layer3Masking r{};
  psy_analyze_layer3(*m, 0, b.data() + 832, r);
  psy_setup(*m, 1, 27, 1, -1, 0);
  EXPECT_TRUE(same_partitions(*m, *fresh));
  EXPECT_EQ(std::memcmp(m->tracks.data(), fresh->tracks.data(), sizeof(m->tracks)), 0);
  // 0x3ED9999A is the bit pattern of 0.425f, the value of a line without tracking. Comparing bits
  // allows no rounding difference.
  for (float c : m->unpredictability) ASSERT_EQ(std::bit_cast<uint32_t>(c), 0x3ED9999Au);
  // The same analysis from both gives the same result.
  std::array<int32_t, 64> scf;
  scf.fill(20000);
  std::array<int32_t, 64> out_a{}, out_b{};
  psy_analyze_layer12(*m, 1, b.data() + 832, out_a.data(), scf.data());
  psy_analyze_layer12(*fresh, 1, b.data() + 832, out_b.data(), scf.data());
  EXPECT_EQ(out_a, out_b);
}

TEST(PsyAnalyze, NoPhaseLinesKeepsTheUntrackedUnpredictability) {
  // The zero psy_lines leaves no line tracked. The two calls below are centred 576 samples apart
  // on a pure tone, which tracking would have turned into values other than 0.425.
  auto m = make_model(0, 30, 1, 0, 1);
  const Buffer b = sine_buffer(20, 1024, 10000.0, 0);
  Layer3Masking r{};
  psy_analyze_layer3(*m, 0, b.data() + 1408, r);
  psy_analyze_layer3(*m, 0, b.data() + 832, r);
  for (float c : m->unpredictability) ASSERT_EQ(c, 0.425f);
}

TEST(PsyAnalyze, SilenceLayer12GivesTheThresholdInQuiet) {
  for (int32_t mpeg_id = 0; mpeg_id < 2; ++mpeg_id) {
    for (int32_t sri = 0; sri < 3; ++sri) {
      SCOPED_TRACE(testing::Message() << mpeg_id << sri);
      auto m = make_model(sri, 30, mpeg_id, -1, 0);
      const Buffer silent{};
      std::array<int32_t, 64> scf;
      std::array<int32_t, 64> neg_smr;
      neg_smr.fill(-7);
      // The output and scf arrays interleave channels as 2 * sb + channel. The even slots fall by
      // 200 per subband, so reading a wrong subband shows, and the 20000 in the odd slots shows a
      // mix-up of channels.
      for (int32_t i = 0; i < 64; ++i) scf[i] = i % 2 ? 20000 : 3000 - 100 * i;
      psy_analyze_layer12(*m, 0, silent.data() + 832, neg_smr.data(), scf.data());
      const int32_t h = m->lines_per_subband;
      const float* quiet = m->partitions.line_quiet_threshold.data();
      for (int32_t sb = 0; sb < 30; ++sb) {
        // Threshold level of the subband in dB, straight from the line thresholds.
        double level = 0.0;
        // Up to subband 12 the smallest line threshold counts for all h lines; above that the line
        // thresholds are summed. With h = 16 and a smallest value of 100 the level is 1600,
        // however high the other lines are.
        if (sb <= 12) {
          float smallest = quiet[sb * h];
          for (int32_t l = sb * h; l < sb * h + h; ++l) smallest = std::min(smallest, quiet[l]);
          level = h * static_cast<double>(smallest);
        } else {
          for (int32_t l = sb * h; l < sb * h + h; ++l) level += quiet[l];
        }
        // In hundredths of a decibel with the sign turned: a level of 1e6 is 60 dB and gives t =
        // -6000, so the expected result is scf + 6000. The tolerance of 5 below is 0.05 dB.
        const double t = -1000.0 * std::log10(level);
        // 1/128 octave of table resolution is 0.047 dB.
        EXPECT_NEAR(neg_smr[2 * sb], scf[2 * sb] - t, 5.0) << sb;
        EXPECT_EQ(neg_smr[2 * sb + 1], -7) << "other channel untouched";
      }
      // Slot 60 belongs to subband 30, the first one past the 30 analysed, and must keep its fill
      // value.
      EXPECT_EQ(neg_smr[60], -7);
    }
  }
}

TEST(PsyAnalyze, NoSubbandsWritesNothing) {
  // Zero subbands means zero model lines, so the call must return without touching the output,
  // whose fill value of 123 would reveal a write.
  auto m = make_model(0, 0, 1, -1, 0);
  const Buffer silent{};
  std::array<int32_t, 64> scf{};
  std::array<int32_t, 64> neg_smr;
  neg_smr.fill(123);
  psy_analyze_layer12(*m, 0, silent.data() + 832, neg_smr.data(), scf.data());
  for (int32_t v : neg_smr) EXPECT_EQ(v, 123);
}

TEST(PsyAnalyze, SilenceLayer3GivesWeightedQuietThresholds) {
  for (int32_t mpeg_id = 0; mpeg_id < 2; ++mpeg_id) {
    for (int32_t sri = 0; sri < 3; ++sri) {
      SCOPED_TRACE(testing::Message() << mpeg_id << sri);
      auto m = make_model(sri, 32, mpeg_id, mpeg_id ? 206 : 412, 1);
      const Buffer silent{};
      Layer3Masking r{};
      psy_analyze_layer3(*m, 0, silent.data() + 1408, r);
      const PsyPartitionData& d = m->partitions;
      // p is the partition in which the current band begins. Neighbouring bands share a partition,
      // so p is not advanced after the last weight is applied: the next band takes the rest of
      // that partition through its w_first. With mid_count 3 the first band uses partitions 0 to 4
      // and the second starts at 4.
      int32_t p = 0;
      for (int32_t s = 0; s < PSY_SFB_COUNT; ++s) {
        const SfbPartitionRow& row = d.sfb_partition_map[s];
        double expect = d.qthr[p] * row.w_first;
        for (int32_t i = 1; i <= row.mid_count; ++i) expect += d.qthr[p + i];
        p += row.mid_count + 1;
        expect += d.qthr[p] * row.w_last;
        EXPECT_EQ(r.band[s].en, 0.0f);
        EXPECT_NEAR(r.band[s].thm, expect, 1e-6 * expect) << s;
      }
    }
  }
}

// Tonality index of every partition after a few analyses of white noise.
TEST(PsyAnalyze, WhiteNoiseIsNoiseLike) {
  auto m = make_model(0, 30, 1, -1, 0);
  std::mt19937 rng(11);
  std::printf("seed 11\n");
  std::array<int32_t, 64> scf;
  scf.fill(20000);
  std::array<int32_t, 64> neg_smr{};
  int32_t noise_like = 0;
  int32_t counted = 0;
  for (int32_t block = 0; block < 8; ++block) {
    const Buffer b = noise_buffer(rng, 3000.0);
    psy_analyze_layer12(*m, 0, b.data() + 832, neg_smr.data(), scf.data());
    // The first two blocks have no full history to predict from, so they are left out of the
    // count.
    if (block < 2) continue;
    // spread[64..] still holds ct; recompute ecb from the partition sums.
    std::array<float, 128> spread{};
    m->kernels->spread(m->partitions, m->sums.data(), spread.data());
    for (int32_t p = 0; p < m->partitions.npart; ++p) {
      const PsyConstTables& t = psy_const_tables();
      // The logarithms carry 7 fractional bits, so subtracting 128 halves the ratio: x is 128 *
      // log2(ecb / (2 * ct)). When ct is half of ecb the difference is 128 and x is 0, which still
      // counts as noise-like.
      const int32_t x = log2_q7(t, spread[p]) - log2_q7(t, spread[64 + p]) - 128;
      noise_like += x <= 0 ? 1 : 0;
      ++counted;
    }
  }
  // The limit is an integer division. Six counted blocks of 57 partitions make 342, the limit is
  // 324, and at least 325 must be noise-like.
  EXPECT_GT(noise_like, counted * 95 / 100) << noise_like << " of " << counted;
}

// SMR asked of the subband holding the signal: a steady tone against noise of
// the same power spread over the subband's lines.
TEST(PsyAnalyze, ToneAsksMoreThanNoiseOfEqualPower) {
  struct Case {
    int32_t sri, mpeg_id, sb;
  };
  const Case cases[] = {{0, 1, 4}, {0, 1, 10}, {1, 1, 20}, {2, 0, 6}, {0, 0, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sri << c.mpeg_id << " sb " << c.sb);
    std::mt19937 rng(17 + c.sb);
    std::printf("seed %d\n", 17 + c.sb);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * PI);
    std::array<int32_t, 64> scf;
    scf.fill(20000);
    auto tone_model = make_model(c.sri, 30, c.mpeg_id, -1, 0);
    auto noise_model = make_model(c.sri, 30, c.mpeg_id, -1, 0);
    const int32_t h = tone_model->lines_per_subband;
    const int32_t n = 64 * h;
    const double amplitude = 8000.0;
    std::array<int32_t, 64> tone{}, noise{};
    for (int32_t block = 0; block < 4; ++block) {
      const Buffer t = sine_buffer(c.sb * h + h / 2, n, amplitude, -1152 * block);
      psy_analyze_layer12(*tone_model, 0, t.data() + 832, tone.data(), scf.data());
      Buffer z{};
      const int32_t lines = h - 2;
      for (int32_t k = 0; k < lines; ++k) {
        // A new phase for each line in each block breaks the continuity that prediction needs,
        // while the tone above keeps its phase from block to block.
        const double ph = phase(rng);
        const double f = c.sb * h + 1 + k;
        for (int32_t i = 0; i < BUFFER_LENGTH; ++i) {
          z[i] += static_cast<float>(amplitude / std::sqrt(lines) *
                                     std::sin(2.0 * PI * f * i / n + ph));
        }
      }
      psy_analyze_layer12(*noise_model, 0, z.data() + 832, noise.data(), scf.data());
    }
    const int32_t slot = 2 * c.sb;
    // At least 10 dB more signal-to-mask ratio for the tone where masking sets
    // the threshold; high up (sb 20 at 15 kHz) the threshold in quiet dominates both.
    const int32_t margin = c.sb < 13 ? 1000 : 0;
    // The results are negated signal-to-mask ratios, so the smaller number asks for more. A margin
    // of 1000 is 10 dB.
    EXPECT_LT(tone[slot], noise[slot] - margin) << tone[slot] << " vs " << noise[slot];
  }
}

// Every stream kind: a steady tone, results in range, the tone's band the loudest.
TEST(PsyAnalyze, EveryStreamKind) {
  for (int32_t layer3 = 0; layer3 < 2; ++layer3) {
    for (int32_t mpeg_id = 0; mpeg_id < 2; ++mpeg_id) {
      for (int32_t sri = 0; sri < 3; ++sri) {
        SCOPED_TRACE(testing::Message()
                     << "layer3 " << layer3 << " id " << mpeg_id << " sri " << sri);
        auto m = make_model(sri, 30, mpeg_id, layer3 ? (mpeg_id ? 206 : 412) : -1, layer3);
        const int32_t n = 64 * m->lines_per_subband;
        const double line = 5.0 * m->lines_per_subband + 3.0;  // subband 5
        std::array<int32_t, 64> scf;
        scf.fill(20000);
        std::array<int32_t, 64> neg_smr;
        neg_smr.fill(-1);
        Layer3Masking r{};
        for (int32_t block = 0; block < 3; ++block) {
          const Buffer b = sine_buffer(line, n, 16000.0, -576 * block);
          if (layer3) {
            psy_analyze_layer3(*m, 0, b.data() + 1408, r);
          } else {
            psy_analyze_layer12(*m, 1, b.data() + 832, neg_smr.data(), scf.data());
          }
        }
        if (layer3) {
          // Hann window: the line and its two neighbours hold 1.5 times the peak energy.
          const double peak = std::pow(16000.0 / 32768.0, 2) * 1073741824.0;
          double total = 0.0;
          int32_t loudest = 0;
          for (int32_t s = 0; s < PSY_SFB_COUNT; ++s) {
            EXPECT_GE(r.band[s].en, 0.0f);
            EXPECT_GT(r.band[s].thm, 0.0f);
            EXPECT_TRUE(std::isfinite(r.band[s].thm));
            total += r.band[s].en;
            if (r.band[s].en > r.band[loudest].en) loudest = s;
          }
          EXPECT_NEAR(total / (1.5 * peak), 1.0, 0.01);
          // A tone: about 34.7 dB between energy and threshold, less the spreading.
          EXPECT_LT(r.band[loudest].thm, r.band[loudest].en * 0.01f);
        } else {
          int32_t most = 0;
          for (int32_t sb = 0; sb < 30; ++sb) {
            EXPECT_LT(neg_smr[2 * sb + 1], 30000);
            EXPECT_GT(neg_smr[2 * sb + 1], -20000);
            // The most negative value marks the subband with the highest demand; on a tie the
            // lower subband stays.
            if (neg_smr[2 * sb + 1] < neg_smr[2 * most + 1]) most = sb;
            // Only channel 1 is analysed here, so the slots of channel 0 must keep their fill
            // value.
            EXPECT_EQ(neg_smr[2 * sb], -1);
          }
          EXPECT_EQ(most, 5);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velqa::analysis
