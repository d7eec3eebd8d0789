// code_granule on music-like granules at 128 kbit/s budgets (44100 Hz):
// a joint-stereo granule (both channels in one call, mid/side region of 8
// subbands, intensity above) and a mono granule. Each iteration copies a
// fresh spectrum (code_granule works in place; the copy is 4.6 KB) and codes
// it; 32 different granules rotate so that the learnt state keeps moving.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "layer3/rate_control.h"

namespace velqa::layer3 {
namespace {

constexpr int32_t CODED_LINES = 418;  // 24 subbands up to the start of band 21
constexpr int32_t GRANULES = 32;

struct Granule {
  std::array<ChannelSpectrum, 2> spectrum{};
  std::array<analysis::Layer3Masking, 2> masking{};
};

// Harmonic partials over a tilted noise floor, in 16-bit PCM units, with a
// model result whose threshold sits 8 to 26 dB under the band energy.
std::vector<Granule> music_granules(const QuantizerState& q, float stereo_similarity) {
  std::mt19937 rng(2024);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<Granule> out(GRANULES);
  for (int32_t n = 0; n < GRANULES; ++n) {
    const float f0 = 9.0f + 0.37f * static_cast<float>(n % 11);
    for (int32_t c = 0; c < 2; ++c) {
      ChannelSpectrum& x = out[n].spectrum[c];
      for (int32_t i = 0; i < CODED_LINES; ++i) {
        x[i] = g(rng) * 120.0f / (1.0f + static_cast<float>(i) / 30.0f);
      }
      for (int32_t h = 1; f0 * h < CODED_LINES - 2; ++h) {
        const int32_t k = static_cast<int32_t>(f0 * h);
        const float a = 6000.0f / static_cast<float>(h) * (1.0f + 0.3f * g(rng));
        x[k] += a;
        x[k + 1] -= 0.4f * a;
        if (k > 0) x[k - 1] += 0.2f * a;
      }
    }
    for (int32_t i = 0; i < CODED_LINES; ++i) {  // correlate the channels
      out[n].spectrum[1][i] = stereo_similarity * out[n].spectrum[0][i] +
                              (1.0f - stereo_similarity) * out[n].spectrum[1][i];
    }
    for (int32_t c = 0; c < 2; ++c) {
      for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
        float e = 1.0f;
        for (int32_t i = q.setup.bands.band_start[sfb]; i < q.setup.bands.band_start[sfb + 1];
             ++i) {
          e += out[n].spectrum[c][i] * out[n].spectrum[c][i];
        }
        const float smr_db = 8.0f + 18.0f * static_cast<float>((sfb * 7 + n) % 10) / 9.0f;
        out[n].masking[c].band[sfb] = {e, e * std::pow(10.0f, -smr_db / 10.0f)};
      }
    }
  }
  return out;
}

void run(benchmark::State& state, int32_t nch, int32_t joint, int32_t stereo_lines,
         int32_t mean_bits, int32_t max_bits) {
  auto q = std::make_unique<QuantizerState>();
  quantizer_setup(*q, CODED_LINES, stereo_lines, joint, 1, 0);
  const std::vector<Granule> granules = music_granules(*q, 0.8f);
  std::array<ChannelSpectrum, 2> work;
  std::array<GranuleInfo, 2> info{};
  std::array<ScalefactorRecord, 2> records{};
  int32_t n = 0;
  int64_t bits = 0;
  for (auto _ : state) {
    const Granule& g = granules[n % GRANULES];
    work = g.spectrum;
    code_granule(*q, work.data(), g.masking.data(), 0, nch, 0, mean_bits, max_bits, records.data(),
                 info.data(), q->scratch.sign_bytes.data(), joint ? (n >> 1) & 1 : 0);
    bits += info[0].data_bits + (nch == 2 ? info[1].data_bits : 0);
    benchmark::DoNotOptimize(info);
    ++n;
  }
  state.counters["bits_per_granule"] =
      benchmark::Counter(static_cast<double>(bits) / std::max<int64_t>(1, state.iterations()));
}

// 128 kbit/s joint stereo: 688 bits per granule and channel after the
// scalefactor reserve; a ceiling with about 100 bytes of reservoir.
void BM_CodeGranuleJointStereo(benchmark::State& state) {
  run(state, 2, 1, 144, 2 * 688, 4 * (381 + 100) - 148);
}
BENCHMARK(BM_CodeGranuleJointStereo)->Unit(benchmark::kMicrosecond);

// 128 kbit/s mono: 1510 bits per granule.
void BM_CodeGranuleMono(benchmark::State& state) {
  run(state, 1, 0, CODED_LINES, 1510, 4 * (396 + 100) - 74);
}
BENCHMARK(BM_CodeGranuleMono)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velqa::layer3
