// The Layer I/II kernel table (every entry filled, the choice by flag, the
// set-up's slot) and every set's water-filling against the scalar one, bit for
// bit: alone over random ranges and budgets, and inside the allocation
// routines of every mode.
#include "layer12/layer12_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <random>

#include "layer12/bit_allocation.h"
#include "layer12_test_util.h"

namespace velqa::layer12 {
namespace {

const Layer12Kernels& scalar() { return layer12_kernels(KernelSet::kScalar); }

TEST(Layer12Kernels, EveryTableIsComplete) {
  for (const Layer12Kernels* k : available_kernel_sets()) {
    ASSERT_NE(k->name, nullptr);
    EXPECT_NE(k->water_fill, nullptr) << k->name;
  }
}

TEST(Layer12Kernels, FlagChoosesTheSet) {
  const auto sets = available_kernel_sets();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front(), &layer12_kernels(KernelSet::kScalar));
  EXPECT_STREQ(layer12_kernels(KernelSet::kScalar).name, "scalar");
  EXPECT_EQ(&layer12_kernels(KernelSet::kBest), sets.back());
#if defined(__SSE2__)
  // The twin tests compare two different sets only if the best one is SSE2.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_STREQ(layer12_kernels(KernelSet::kBest).name, "sse2");
  EXPECT_NE(layer12_kernels(KernelSet::kBest).water_fill, &water_fill_scalar);
#else
  EXPECT_EQ(sets.size(), 1u);
#endif
}

TEST(Layer12Kernels, SetUpStoresTheTableOfItsFlag) {
  for (const KernelSet set : {KernelSet::kBest, KernelSet::kScalar}) {
    auto s = std::make_unique<Layer12State>();
    common::StreamParams params;
    EncodeConfig effective;
    ASSERT_GT(layer12_setup(*s, test::make_config(2, 1, 96, 44100), params, effective, set), 0);
    EXPECT_EQ(s->setup.kernels, &layer12_kernels(set));
  }
}

// One water-filling's inputs and outputs.
struct FillCase {
  std::array<int32_t, ENTRIES> neg_smr{};
  std::array<int32_t, ENTRIES> alloc_index{};
  int32_t bits_left = 0;
};

FillCase run_fill(const Layer12Kernels& k, FillCase c, const AllocSteps& steps, EntryRange r,
                  int32_t window, bool mono_stop) {
  k.water_fill({c.neg_smr.data(), c.alloc_index.data(), &steps}, r, c.bits_left, window, mono_stop);
  return c;
}

// Ranges of both strides and both channels, ends on and off a group of four;
// demands in reach, out of reach and dropped out, some steps already taken;
// budgets from a few steps (spent inside a group of four) to a whole frame,
// both first windows and both stop rules.
TEST(Layer12KernelTwins, WaterFillMatchesTheScalarFormBitForBit) {
  const uint32_t seed = 2604;
  std::printf("seed %u\n", seed);
  for (const Layer12Kernels* k : available_kernel_sets()) {
    std::printf("kernel set %s\n", k->name);
    std::mt19937 rng(seed);
    // Demands on a 50 grid, one off it either way: thresholds (the minimum
    // plus 50 or 200) land on and beside entries, so an error of one shows.
    std::uniform_int_distribution<int32_t> grid(-60, 60), pick(0, 9), table(0, 5);
    std::uniform_int_distribution<int32_t> first(0, 3), end(1, ENTRIES), budget(0, 3000);
    int32_t spent_cases = 0;
    for (int32_t trial = 0; trial < 3000; ++trial) {
      AllocSteps steps{};
      build_alloc_steps(table(rng), steps);
      FillCase c;
      for (int32_t e = 0; e < ENTRIES; ++e) {
        const int32_t p = pick(rng);
        c.neg_smr[e] =
            p == 0 ? DROPPED_OUT : (p == 1 ? NOTHING_TO_CODE : 50 * grid(rng) + pick(rng) % 3 - 1);
        c.alloc_index[e] = pick(rng) < 7 ? 0 : pick(rng) % 3;
        if (pick(rng) < 5) steps[e][0].cost = 80;
      }
      // Never empty: the coder's ranges hold at least one entry.
      const int32_t from = first(rng);
      const EntryRange r = {from, std::max(from + 1, end(rng)), 1 + pick(rng) % 2};
      const int32_t window = pick(rng) < 5 ? 200 : WINDOW;
      const bool mono_stop = pick(rng) < 3;
      c.bits_left = pick(rng) < 3 ? budget(rng) / 10 : budget(rng) * 3;
      const FillCase fast = run_fill(*k, c, steps, r, window, mono_stop);
      const FillCase plain = run_fill(scalar(), c, steps, r, window, mono_stop);
      ASSERT_EQ(fast.neg_smr, plain.neg_smr) << k->name << " trial " << trial;
      ASSERT_EQ(fast.alloc_index, plain.alloc_index) << k->name << " trial " << trial;
      ASSERT_EQ(fast.bits_left, plain.bits_left) << k->name << " trial " << trial;
      spent_cases += plain.bits_left < MIN_USEFUL_BITS ? 1 : 0;
    }
    // Both ends of the water-filling were reached: budget spent, nothing in reach.
    EXPECT_GT(spent_cases, 100) << k->name;
    EXPECT_LT(spent_cases, 2900) << k->name;
  }
}

// Both passes of every mode's allocation, with each set's table in the slot.
TEST(Layer12KernelTwins, AllocationOfEveryModeMatchesTheScalarForm) {
  const uint32_t seed = 515;
  std::printf("seed %u\n", seed);
  const std::array<AllocateFn, 4> routines = {allocate_stereo, allocate_joint, allocate_dual,
                                              allocate_mono};
  for (const Layer12Kernels* k : available_kernel_sets()) {
    std::printf("kernel set %s\n", k->name);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> demand(-9000, 12000), scfsi(0, 3), pick(0, 9);
    for (int32_t mode = 0; mode <= 3; ++mode) {
      auto fast = test::make_coder(test::make_config(2, mode, mode == 3 ? 160 : 80, 44100));
      auto plain = test::make_coder(test::make_config(2, mode, mode == 3 ? 160 : 80, 44100));
      fast->state->setup.kernels = k;
      plain->state->setup.kernels = &scalar();
      for (int32_t trial = 0; trial < 100; ++trial) {
        Layer12Scratch& f = fast->state->scratch;
        for (int32_t e = 0; e < 2 * fast->state->setup.sblimit; ++e) {
          f.neg_smr[e] = pick(rng) == 0 ? NOTHING_TO_CODE : demand(rng);
          f.scfsi[e] = scfsi(rng);
        }
        plain->state->scratch = f;
        for (int32_t pass = 0; pass < 2; ++pass) {
          routines[mode](*fast->state, pass);
          routines[mode](*plain->state, pass);
          const Layer12Scratch& p = plain->state->scratch;
          ASSERT_EQ(f.alloc_index, p.alloc_index) << k->name << " mode " << mode << " " << trial;
          ASSERT_EQ(f.neg_smr, p.neg_smr) << k->name << " mode " << mode << " " << trial;
          ASSERT_EQ(f.bits_left, p.bits_left) << k->name << " mode " << mode << " " << trial;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velqa::layer12
