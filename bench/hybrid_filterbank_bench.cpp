// Layer III hybrid filterbank: one MPEG-1 stereo frame (two granules of two
// channels: polyphase analysis, MDCT and alias reduction), per granule.
#include <benchmark/benchmark.h>

#include <random>

#include "layer3/hybrid_filterbank.h"

namespace {

void BM_HybridFilterbankFrameStereo(benchmark::State& state) {
  const int32_t band_limit = static_cast<int32_t>(state.range(0));
  velqa::layer3::HybridState hybrid;
  velqa::layer3::init_hybrid_tables(hybrid, 0, 1, 18 * band_limit, band_limit);
  velqa::input::ChannelBuffer left{}, right{};
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> pcm(-32768, 32767);
  for (float& v : left) v = static_cast<float>(pcm(rng));
  for (float& v : right) v = static_cast<float>(pcm(rng));
  velqa::analysis::SubbandBuffer subbands;
  velqa::layer3::Layer3Spectrum spectrum;
  for (auto _ : state) {
    velqa::layer3::hybrid_filterbank_frame(hybrid, left, right, subbands, spectrum, 2);
    benchmark::DoNotOptimize(spectrum.values.data());
    benchmark::ClobberMemory();
  }
  // Seconds per granule (both channels).
  state.counters["per_granule"] = benchmark::Counter(
      2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HybridFilterbankFrameStereo)->Arg(30)->Arg(24);

}  // namespace
