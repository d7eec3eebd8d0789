// Rate converter throughput: one call (1152 output samples per channel) per
// iteration; "per_sample" is the time per output sample of one channel.
// 44100 -> 22050 takes the single FIR stage, 48000 -> 44100 the two stages
// (interpolation, then FIR), 32000 -> 44100 the interpolation alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "input/rate_converter.h"

namespace {

void run_conversion(benchmark::State& state, int32_t rate_in, int32_t rate_out, int32_t channels) {
  auto conv = std::make_unique<velqa::input::ConverterState>();
  int32_t passband = 0;
  const int32_t need =
      velqa::input::rate_converter_init(*conv, rate_in, channels, 16, rate_out, channels, passband);
  if (need <= 0) {
    state.SkipWithError("conversion refused");
    return;
  }
  // One second of a two-tone signal.
  const size_t frames = static_cast<size_t>(rate_in);
  std::vector<uint8_t> input(frames * 2 * channels + static_cast<size_t>(need));
  for (size_t i = 0; i < input.size() / 2; ++i) {
    const double t = double(i / channels) / rate_in;
    const auto v = static_cast<int16_t>(8000.0 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                                        6000.0 * std::sin(2 * std::numbers::pi * 7000.0 * t));
    std::memcpy(&input[2 * i], &v, 2);
  }
  std::vector<uint8_t> output(2304 * 2);
  size_t pos = 0;
  const size_t limit = frames * 2 * channels;
  for (auto _ : state) {
    const velqa::CountPair r = velqa::input::rate_convert(*conv, input.data() + pos, output.data());
    pos += velqa::consumed_bytes(r);
    if (pos >= limit) pos = 0;
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 1152 * channels);
  // Seconds per output sample of one channel (printed with an SI prefix: "n" = ns).
  state.counters["per_sample"] =
      benchmark::Counter(1152.0 * channels, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

void BM_RateConvert_44100_to_22050_Stereo(benchmark::State& state) {
  run_conversion(state, 44100, 22050, 2);
}
void BM_RateConvert_48000_to_44100_Stereo(benchmark::State& state) {
  run_conversion(state, 48000, 44100, 2);
}
void BM_RateConvert_32000_to_44100_Stereo(benchmark::State& state) {
  run_conversion(state, 32000, 44100, 2);
}

BENCHMARK(BM_RateConvert_44100_to_22050_Stereo);
BENCHMARK(BM_RateConvert_48000_to_44100_Stereo);
BENCHMARK(BM_RateConvert_32000_to_44100_Stereo);

}  // namespace
