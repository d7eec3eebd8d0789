// Psychoacoustic model: one Layer III analysis (1024-point, 480 lines, 206
// tracked) and one Layer I/II analysis (1024-point, 30 subbands, all lines
// tracked) per iteration, on music-like input (a chord of harmonic tones with
// vibrato over a noise floor), cycling through consecutive frames; each also
// with the scalar kernels forced (what the SSE2 kernels gain).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "analysis/psy_model.h"

namespace {

using velqa::analysis::Layer3Masking;
using velqa::analysis::PsyModel;
using Buffer = std::array<float, 1920>;

constexpr int32_t FRAMES = 16;

// Consecutive 1152-sample frames of a buffer that holds the newest sample first.
std::vector<Buffer> music_frames() {
  const int32_t total = 1152 * FRAMES + 768;
  std::vector<float> signal(total);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 150.0);
  const double fundamentals[3] = {220.0, 277.18, 329.63};
  for (int32_t n = 0; n < total; ++n) {
    const double t = n / 44100.0;
    double v = noise(rng);
    for (double f0 : fundamentals) {
      for (int32_t k = 1; k <= 12; ++k) {
        const double f = f0 * k * (1.0 + 0.003 * std::sin(2.0 * std::numbers::pi * 5.0 * t));
        v += 3000.0 / k * std::sin(2.0 * std::numbers::pi * f * t + k);
      }
    }
    signal[n] = static_cast<float>(std::round(std::clamp(v, -32768.0, 32767.0)));
  }
  std::vector<Buffer> frames(FRAMES);
  for (int32_t f = 0; f < FRAMES; ++f) {
    const int32_t newest = 1152 * f + 1919;
    for (int32_t i = 0; i < 1920; ++i) frames[f][i] = signal[newest - i];
  }
  return frames;
}

void layer3_analyses(benchmark::State& state, velqa::KernelSet kernels) {
  const auto frames = music_frames();
  auto model = std::make_unique<PsyModel>();
  velqa::analysis::psy_setup(*model, 0, 32, 1, 206, 1, kernels);
  Layer3Masking result{};
  int32_t call = 0;
  for (auto _ : state) {
    const Buffer& b = frames[(call >> 1) % FRAMES];
    velqa::analysis::psy_analyze_layer3(*model, 0, b.data() + ((call & 1) ? 832 : 1408), result);
    benchmark::DoNotOptimize(result);
    ++call;
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_PsyAnalyzeLayer3(benchmark::State& state) {
  layer3_analyses(state, velqa::KernelSet::kBest);
}
BENCHMARK(BM_PsyAnalyzeLayer3);
void BM_PsyAnalyzeLayer3ScalarKernels(benchmark::State& state) {
  layer3_analyses(state, velqa::KernelSet::kScalar);
}
BENCHMARK(BM_PsyAnalyzeLayer3ScalarKernels);

void layer12_analyses(benchmark::State& state, velqa::KernelSet kernels) {
  const auto frames = music_frames();
  auto model = std::make_unique<PsyModel>();
  velqa::analysis::psy_setup(*model, 0, 30, 1, -1, 0, kernels);
  std::array<int32_t, 64> scf_level;
  scf_level.fill(2000);
  std::array<int32_t, 64> neg_smr{};
  int32_t call = 0;
  for (auto _ : state) {
    const Buffer& b = frames[call % FRAMES];
    velqa::analysis::psy_analyze_layer12(*model, 0, b.data() + 832, neg_smr.data(),
                                         scf_level.data());
    benchmark::DoNotOptimize(neg_smr);
    ++call;
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_PsyAnalyzeLayer12(benchmark::State& state) {
  layer12_analyses(state, velqa::KernelSet::kBest);
}
BENCHMARK(BM_PsyAnalyzeLayer12);
void BM_PsyAnalyzeLayer12ScalarKernels(benchmark::State& state) {
  layer12_analyses(state, velqa::KernelSet::kScalar);
}
BENCHMARK(BM_PsyAnalyzeLayer12ScalarKernels);

}  // namespace
