// Every kernel set's model kernels against the scalar ones (and the line
// tracking against its plain per-line form): the same bits for every stream
// kind and for inputs across the whole float range.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analysis/analysis_kernels.h"
#include "analysis/psy_fast_math.h"
#include "analysis/psy_model.h"
#include "analysis/psy_spectrum.h"
#include "analysis/psy_threshold.h"

namespace velqa::analysis {
namespace {

// The fields follow the order of the KINDS initialisers, which is not quite that of psy_setup:
// there the subband count sits between sri and mpeg_id.
struct ModelKind {
  int32_t sri, mpeg_id, layer3;
};
const AnalysisKernels& scalar() { return analysis_kernels(KernelSet::kScalar); }

// All twelve combinations of three rate indices, two mpeg_id values and both layer3 settings,
// since the partition data the kernels walk through depends on the set-up.
constexpr ModelKind KINDS[] = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0},
                               {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}};

// Energies of very different sizes: zeros, tiny, ordinary and huge values.
float random_energy(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  switch (rng() % 5) {
    case 0:
      return 0.0f;
    case 1:
      return unit(rng) * 1e-30f;
    case 2:
      return unit(rng) * 1e4f;
    case 3:
      return unit(rng) * 1e12f;
    default:
      // The top class stays near a hundredth of the largest float (3.4e38), which leaves room for
      // adding up many such values before a sum overflows.
      return unit(rng) * 3e36f;
  }
}

TEST(PsyKernelTwins, SpreadMatchesTheScalarFormBitForBit) {
  const uint32_t seed = 20261222;
  std::printf("seed %u\n", seed);
  for (const AnalysisKernels* set : available_kernel_sets()) {
    std::printf("kernel set %s\n", set->name);
    // Reseeding for each set gives every set the same inputs, so a trial number in a failure
    // message means the same data whichever set failed.
    std::mt19937 rng(seed);
    for (const ModelKind& k : KINDS) {
      auto m = std::make_unique<PsyModel>();
      psy_setup(*m, k.sri, 30, k.mpeg_id, -1, k.layer3);
      for (int32_t trial = 0; trial < 50; ++trial) {
        std::array<float, 128> sums{};
        for (int32_t p = 0; p < m->partitions.npart; ++p) {
          sums[p] = random_energy(rng);
          // The array is two halves of 64: the value at 64 + p is the one at p times a factor from
          // 0 to 1, so it does not exceed it. Entries past npart stay zero in both halves.
          sums[64 + p] = sums[p] * std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
        }
        std::array<float, 128> fast{};
        std::array<float, 128> plain{};
        // The two outputs start with different contents and are compared over all 128 elements, so
        // an element that a kernel leaves unwritten fails the test, even when the scalar set is
        // compared with itself. A kernel must therefore fill the unused partitions too.
        fast.fill(-1.0f);
        plain.fill(-2.0f);
        set->spread(m->partitions, sums.data(), fast.data());
        scalar().spread(m->partitions, sums.data(), plain.data());
        // Comparing bytes is stricter than comparing floats: +0 and -0 count as different, and a
        // NaN matches only the same NaN pattern.
        ASSERT_EQ(std::memcmp(fast.data(), plain.data(), sizeof fast), 0)
            << set->name << " sri " << k.sri << " mpeg_id " << k.mpeg_id << " layer3 " << k.layer3
            << " trial " << trial;
      }
    }
  }
}

TEST(PsyKernelTwins, PartitionSumsMatchTheScalarFormBitForBit) {
  const uint32_t seed = 20261223;
  std::printf("seed %u\n", seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const AnalysisKernels* set : available_kernel_sets()) {
    std::printf("kernel set %s\n", set->name);
    std::mt19937 rng(seed);
    for (const ModelKind& k : KINDS) {
      auto m = std::make_unique<PsyModel>();
      psy_setup(*m, k.sri, 30, k.mpeg_id, -1, k.layer3);
      for (int32_t trial = 0; trial < 50; ++trial) {
        std::array<float, 512> e{};
        std::array<float, 512> c{};
        for (int32_t i = 0; i < 512; ++i) {
          e[i] = random_energy(rng);
          c[i] = unit(rng);
        }
        // The model's own split and a few others, down to no tracked line.
        const int32_t phase_lines =
            trial % 4 == 0 ? m->phase_lines : static_cast<int32_t>(rng() % (m->model_lines + 1));
        std::array<float, 128> fast{};
        std::array<float, 128> plain{};
        fast.fill(-1.0f);
        plain.fill(-2.0f);
        set->partition_sums(m->partitions, phase_lines, e.data(), c.data(), fast.data());
        scalar().partition_sums(m->partitions, phase_lines, e.data(), c.data(), plain.data());
        ASSERT_EQ(std::memcmp(fast.data(), plain.data(), sizeof fast), 0)
            << set->name << " sri " << k.sri << " mpeg_id " << k.mpeg_id << " layer3 " << k.layer3
            << " trial " << trial << " phase_lines " << phase_lines;
      }
    }
  }
}

// Sample blocks of white noise, full-scale square waves, clicks and silence.
std::array<float, 1920> random_block(std::mt19937& rng) {
  std::array<float, 1920> b{};
  // The kind is drawn once per block. The square wave changes sign every 37 samples, a length that
  // does not divide the power-of-two transform sizes, and the clicks are 301 samples apart, so
  // several fall around the middle of the block.
  const uint32_t kind = rng() % 4;
  std::uniform_real_distribution<float> sample(-32768.0f, 32767.0f);
  for (size_t i = 0; i < b.size(); ++i) {
    switch (kind) {
      case 0:
        b[i] = sample(rng);
        break;
      case 1:
        b[i] = (i / 37) % 2 ? 32767.0f : -32768.0f;
        break;
      case 2:
        b[i] = i % 301 == 0 ? sample(rng) : 0.0f;
        break;
      default:
        b[i] = 0.0f;
        break;
    }
  }
  return b;
}

TEST(PsyKernelTwins, FftMatchesTheScalarFormBitForBit) {
  const uint32_t seed = 7041;
  std::printf("seed %u\n", seed);
  const PsyConstTables& t = psy_const_tables();
  for (const AnalysisKernels* set : available_kernel_sets()) {
    std::printf("kernel set %s\n", set->name);
    std::mt19937 rng(seed);
    for (int32_t trial = 0; trial < 200; ++trial) {
      const std::array<float, 1920> b = random_block(rng);
      std::array<float, 1024> fast{};
      std::array<float, 1024> plain{};
      // The pointer is the middle of the 1920 samples, not the start of the window: only 960
      // samples follow it, fewer than the 1024 the transform covers.
      set->fft_1024(t, b.data() + 960, fast.data());
      scalar().fft_1024(t, b.data() + 960, plain.data());
      ASSERT_EQ(std::memcmp(fast.data(), plain.data(), sizeof fast), 0)
          << set->name << " 1024, trial " << trial;
      // Clearing both buffers keeps the 1024-point results out of this comparison. With equal
      // fills, elements that neither 512-point kernel writes compare equal, while a stray nonzero
      // write by just one of them still fails.
      fast.fill(0.0f);
      plain.fill(0.0f);
      set->fft_512(t, b.data() + 960, fast.data());
      scalar().fft_512(t, b.data() + 960, plain.data());
      ASSERT_EQ(std::memcmp(fast.data(), plain.data(), sizeof fast), 0)
          << set->name << " 512, trial " << trial;
    }
  }
}

// FFT lines of every size and sign, signed zeros and denormals among them.
float random_line_value(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  switch (rng() % 7) {
    case 0:
      return 0.0f;
    case 1:
      return -0.0f;
    case 2:
      // 1e-41 lies below the smallest normal float, about 1.18e-38, so these values are denormal.
      return unit(rng) * 1e-41f;
    case 3:
      return unit(rng) * 1e-3f;
    case 4:
      return unit(rng) * 100.0f;
    case 5:
      return unit(rng) * 1e6f;
    default:
      return unit(rng) * 1e9f;
  }
}

// Every set, the scalar one included, against psy_energy_phase and
// psy_unpredictability on a LineHistory array.
TEST(PsyKernelTwins, TrackedLinesMatchThePlainFormBitForBit) {
  const uint32_t seed = 99173;
  std::printf("seed %u\n", seed);
  const PsyConstTables& t = psy_const_tables();
  for (const AnalysisKernels* set : available_kernel_sets()) {
    std::printf("kernel set %s\n", set->name);
    std::mt19937 rng(seed);
    // 480 tracks every line and 0 none; 206 and 7 are not multiples of four, so a kernel working
    // on four floats at a time also has to handle leftover lines.
    for (const int32_t phase_lines : {480, 206, 7, 0}) {
      // History and track are two layouts of the same state. Both start at zero and live across
      // all 40 blocks, so a wrong update in one block can show up in the results of a later one.
      std::vector<LineHistory> history(480);
      auto track = std::make_unique<LineTrack>();
      // Clearing by bytes needs LineTrack to remain a plain, trivially copyable type.
      std::memset(track.get(), 0, sizeof(LineTrack));
      // Here both sides start with equal fills, unlike in the spread test: entries past the
      // tracked or analysed lines may be left alone, but they must not be changed on one side
      // only.
      std::vector<float> c_plain(512, 0.425f), c_fast(512, 0.425f);
      std::vector<float> e_plain(512, -1.0f), e_fast(512, -1.0f);
      std::vector<float> y(1024);
      for (int32_t block = 0; block < 40; ++block) {
        // Mostly random lines, some steady from block to block.
        for (int32_t i = 0; i < 480; ++i) {
          // Block 0 sets every line; later blocks redraw about two thirds and leave the rest as
          // they were. Each line is a pair of floats at 2i and 2i + 1, so 960 of the 1024 values
          // are in use.
          if (block == 0 || rng() % 3 != 0) {
            y[2 * i] = random_line_value(rng);
            y[2 * i + 1] = random_line_value(rng);
          }
        }
        // The order matters: psy_unpredictability gets no spectrum, only the history that
        // psy_energy_phase has just updated. track_lines does both steps in one call on its own
        // state.
        psy_energy_phase(t, y.data(), e_plain.data(), history.data(), phase_lines, 480);
        psy_unpredictability(t, history.data(), c_plain.data(), phase_lines);
        set->track_lines(t, y.data(), e_fast.data(), *track, c_fast.data(), phase_lines, 480);
        // The comparison runs over all 512 entries, past the 480 lines, so it also catches a
        // vector kernel that writes beyond the last line.
        ASSERT_EQ(std::memcmp(e_plain.data(), e_fast.data(), 512 * sizeof(float)), 0)
            << set->name << " phase_lines " << phase_lines << " block " << block;
        ASSERT_EQ(std::memcmp(c_plain.data(), c_fast.data(), 512 * sizeof(float)), 0)
            << set->name << " phase_lines " << phase_lines << " block " << block;
      }
    }
  }
}

}  // namespace
}  // namespace velqa::analysis
