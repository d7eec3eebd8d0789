// |x|^(3/4) of every kernel set against the plain twin: the same bits for
// every exponent (zeros, denormals, infinities and NaNs included), both
// signs, mantissas across all sixteen segments and every length's tail.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "layer3/granule_analysis.h"
#include "layer3/kernel_set_param.h"
#include "layer3/layer3_kernels.h"

namespace velqa::layer3 {

namespace {

class Pow34KernelTwins : public testing::TestWithParam<const Layer3Kernels*> {};

TEST_P(Pow34KernelTwins, EveryExponentAndSegmentMatchesThePlainTwinBitForBit) {
  const Pow34Fn kernel = GetParam()->pow34;
  std::mt19937 rng(3434);
  std::vector<float> in;
  for (uint32_t sign = 0; sign < 2; ++sign)
    for (uint32_t e = 0; e < 256; ++e)
      for (uint32_t seg = 0; seg < 16; ++seg) {
        const uint32_t edge = (seg << 19);
        for (const uint32_t low : {0u, 1u, 0x7FFFFu, static_cast<uint32_t>(rng()) & 0x7FFFFu})
          in.push_back(std::bit_cast<float>((sign << 31) | (e << 23) | edge | low));
      }
  std::vector<float> fast(in.size()), plain(in.size());
  kernel(in.data(), fast.data(), static_cast<int32_t>(in.size()));
  pow34(in.data(), plain.data(), static_cast<int32_t>(in.size()));
  ASSERT_EQ(std::memcmp(fast.data(), plain.data(), in.size() * sizeof(float)), 0);
  // Every tail length after the four-line steps, at odd starts.
  for (int32_t n = 0; n <= 9; ++n) {
    std::vector<float> f(16, -1.0f), p(16, -1.0f);
    kernel(in.data() + 3 + 5 * n, f.data() + 1, n);
    pow34(in.data() + 3 + 5 * n, p.data() + 1, n);
    ASSERT_EQ(std::memcmp(f.data(), p.data(), f.size() * sizeof(float)), 0) << n << " lines";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernelSet, Pow34KernelTwins,
                         testing::ValuesIn(available_kernel_sets()), kernel_set_name);

}  // namespace
}  // namespace velqa::layer3
