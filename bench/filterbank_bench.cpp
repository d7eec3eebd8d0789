// Polyphase analysis: the fast path (folded window + recursive transform)
// against a straightforward windowing plus 32x64 matrix product, on the same
// 36 slots (one Layer I/II call of one channel); and the scalar kernels of
// both drivers (what the SSE2 kernels gain).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

#include "analysis/analysis_kernels.h"
#include "analysis/analysis_window.h"
#include "analysis/filterbank.h"
#include "input/input_stage.h"

namespace {

using velqa::analysis::ANALYSIS_WINDOW;

// The fixed seed gives each benchmark here the same samples. They are whole numbers over the full
// 16-bit range, kept as floats without scaling to ±1.
velqa::input::ChannelBuffer noise_input() {
  velqa::input::ChannelBuffer b{};
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pcm(-32768, 32767);
  for (float& v : b) v = static_cast<float>(pcm(rng));
  return b;
}

// Row k holds the cosine weights of subband k for the 64 partial sums. Column 16 has angle zero,
// so each row is 1 there.
struct Matrix {
  float m[32][64];
  Matrix() {
    for (int k = 0; k < 32; ++k) {
      for (int i = 0; i < 64; ++i) {
        m[k][i] = static_cast<float>(std::cos((2 * k + 1) * (i - 16) * std::numbers::pi / 64));
      }
    }
  }
};

// The textbook form: 64 partial sums of 8 windowed samples, then each
// subband as a 64-term dot product with the cosine matrix.
void direct_layer12(const Matrix& mat, const float* input, float* output) {
  for (int t = 0; t < 36; ++t) {
    // Slot 0 reads from offset 32 * 35 = 1120 and slot 35 from offset 0, so later slots lie lower
    // in the buffer. The highest index touched is 1120 + 511 = 1631, so input must hold at least
    // 1632 floats.
    const float* x = input + 32 * (35 - t);
    float y[64];
    for (int i = 0; i < 64; ++i) {
      float sum = 0.0f;
      // The eight taps lie 64 apart, so over all i the 512 window coefficients are each used once
      // per slot.
      for (int j = 0; j < 8; ++j) sum += ANALYSIS_WINDOW[i + 64 * j] * x[i + 64 * j];
      y[i] = sum;
    }
    for (int k = 0; k < 32; ++k) {
      float sum = 0.0f;
      for (int i = 0; i < 64; ++i) sum += mat.m[k][i] * y[i];
      // Slots are 64 floats apart and subbands 2 apart: slot 1, subband 3 lands at 70. The odd
      // positions are left untouched.
      output[64 * t + 2 * k] = sum;
    }
  }
}

void BM_PolyphaseLayer12(benchmark::State& state) {
  const auto input = noise_input();
  velqa::analysis::SubbandBuffer out;
  for (auto _ : state) {
    velqa::analysis::polyphase_analyze_layer12(input.data(), out.layer12_channel(0));
    benchmark::DoNotOptimize(out.values.data());
    // The pointer passed above makes the buffer visible to the compiler's view of outside code;
    // this barrier then forces the writes to count as used, so the transform cannot be dropped.
    benchmark::ClobberMemory();
  }
  // An iteration-invariant rate is multiplied by the iteration count and divided by the time,
  // which gives slots per second and makes the 36-slot and 18-slot runs comparable.
  state.counters["slots"] = benchmark::Counter(36, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PolyphaseLayer12);

// A driver of one kernel set: Layer I/II (36 slots) or one Layer III granule (18).
void run_driver(benchmark::State& state, velqa::analysis::PolyphaseFn driver, int32_t slots) {
  const auto input = noise_input();
  velqa::analysis::SubbandBuffer out;
  for (auto _ : state) {
    // The slot count also picks the output layout: 36 selects the Layer I/II area, and other
    // values go to the Layer III half. It has to match the driver passed in.
    driver(input.data(), slots == 36 ? out.layer12_channel(0) : out.layer3_half(0, 0));
    benchmark::DoNotOptimize(out.values.data());
    benchmark::ClobberMemory();
  }
  state.counters["slots"] =
      benchmark::Counter(slots, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_PolyphaseLayer12ScalarKernels(benchmark::State& state) {
  run_driver(state, velqa::analysis::analysis_kernels(velqa::KernelSet::kScalar).polyphase_layer12,
             36);
}
BENCHMARK(BM_PolyphaseLayer12ScalarKernels);
void BM_PolyphaseLayer3(benchmark::State& state) {
  run_driver(state, velqa::analysis::polyphase_analyze_layer3, 18);
}
BENCHMARK(BM_PolyphaseLayer3);
void BM_PolyphaseLayer3ScalarKernels(benchmark::State& state) {
  run_driver(state, velqa::analysis::analysis_kernels(velqa::KernelSet::kScalar).polyphase_layer3,
             18);
}
BENCHMARK(BM_PolyphaseLayer3ScalarKernels);

void BM_DirectMatrixLayer12(benchmark::State& state) {
  const auto input = noise_input();
  // Built before the timed loop, so the 2048 cosine evaluations are not charged to the direct
  // path.
  const Matrix mat;
  velqa::analysis::SubbandBuffer out;
  for (auto _ : state) {
    direct_layer12(mat, input.data(), out.layer12_channel(0));
    benchmark::DoNotOptimize(out.values.data());
    benchmark::ClobberMemory();
  }
  state.counters["slots"] = benchmark::Counter(36, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DirectMatrixLayer12);

// Both paths timed alternately within one run; reports direct / fast.
void BM_FastOverDirectRatio(benchmark::State& state) {
  const auto input = noise_input();
  const Matrix mat;
  velqa::analysis::SubbandBuffer out;
  using Clock = std::chrono::steady_clock;
  // The braces matter: a duration without an initializer starts with an indeterminate value, and
  // both totals are accumulated with +=.
  Clock::duration fast{}, direct{};
  // Alternating batches of 16 spread slow drifts in clock speed over both paths and make the cost
  // of reading the clock small. The time the library itself reports for this benchmark covers both
  // batches together; only the counters separate them.
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int r = 0; r < 16; ++r) {
      velqa::analysis::polyphase_analyze_layer12(input.data(), out.layer12_channel(0));
      benchmark::ClobberMemory();
    }
    auto t1 = Clock::now();
    for (int r = 0; r < 16; ++r) {
      direct_layer12(mat, input.data(), out.layer12_channel(0));
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    fast += t1 - t0;
    direct += t2 - t1;
    benchmark::DoNotOptimize(out.values.data());
  }
  const double iterations = static_cast<double>(state.iterations()) * 16.0;
  state.counters["fast_ns"] = std::chrono::duration<double, std::nano>(fast).count() / iterations;
  state.counters["direct_ns"] =
      std::chrono::duration<double, std::nano>(direct).count() / iterations;
  // Both totals cover the same number of calls, so the raw ticks divide directly. A ratio of 3
  // means the direct form took three times as long.
  state.counters["ratio"] = static_cast<double>(direct.count()) / static_cast<double>(fast.count());
}
BENCHMARK(BM_FastOverDirectRatio);

}  // namespace
