// Vectorised model kernels against their plain twins: the same bits for
// every stream kind and for inputs across the whole float range.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "analysis/psy_model.h"
#include "analysis/psy_threshold.h"

namespace velqa::analysis {
namespace {

struct ModelKind {
  int32_t sri, mpeg_id, layer3;
};
constexpr ModelKind kKinds[] = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0},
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
      return unit(rng) * 3e36f;
  }
}

TEST(PsyKernelTwins, SpreadMatchesThePlainFormBitForBit) {
  const uint32_t seed = 20261222;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  for (const ModelKind& k : kKinds) {
    auto m = std::make_unique<PsyModel>();
    psy_setup(*m, k.sri, 30, k.mpeg_id, -1, k.layer3);
    for (int32_t trial = 0; trial < 50; ++trial) {
      std::array<float, 128> sums{};
      for (int32_t p = 0; p < m->partitions.npart; ++p) {
        sums[p] = random_energy(rng);
        sums[64 + p] = sums[p] * std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
      }
      std::array<float, 128> fast{};
      std::array<float, 128> plain{};
      fast.fill(-1.0f);
      plain.fill(-2.0f);
      psy_spread(m->partitions, sums.data(), fast.data());
      psy_spread_reference(m->partitions, sums.data(), plain.data());
      ASSERT_EQ(std::memcmp(fast.data(), plain.data(), sizeof fast), 0)
          << "sri " << k.sri << " mpeg_id " << k.mpeg_id << " layer3 " << k.layer3 << " trial "
          << trial;
    }
  }
}

}  // namespace
}  // namespace velqa::analysis
