#include "layer3/quality/limiter.h"

#include <algorithm>
#include <array>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "layer3/layer3_state.h"
#include "layer3/quality/quality_state.h"
#include "layer3/quality/tuning.h"

namespace velqa::layer3 {
namespace {

constexpr float FULL_SCALE = 32768.0f;
constexpr int32_t N = input::CALL_SAMPLES;
// The gain is set per block of samples and interpolated within it.
constexpr int32_t LIMIT_BLOCK = LIMIT_BLOCK_SAMPLES;
constexpr int32_t CALL_BLOCKS = N / LIMIT_BLOCK;
constexpr int32_t AHEAD_BLOCKS = Layer3QualityTuning{}.limit_attack_samples / LIMIT_BLOCK;
static_assert(Layer3QualityTuning{}.limit_attack_samples % LIMIT_BLOCK == 0);
static_assert(LIMIT_BLOCK % 4 == 0);  // the peak's four chains

}  // namespace

void limit_peaks_scalar(const float* x, int32_t blocks, float* peaks) {
  for (int32_t j = 0; j < blocks; ++j, x += LIMIT_BLOCK) {
    // Four running maxima (no NaN ever wins a comparison, so the largest
    // is the one running maximum's), four chains in parallel.
    std::array<float, 4> lane{};
    for (int32_t i = 0; i < LIMIT_BLOCK; i += 4)
      for (size_t k = 0; k < 4; ++k)
        lane[k] = std::max(lane[k], std::fabs(x[i + static_cast<int32_t>(k)]));
    peaks[j] = std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
  }
}

void limit_ramps_scalar(float* x, int32_t blocks, const float* edge) {
  for (int32_t k = 0; k < blocks; ++k) {
    const float a = edge[k];
    const float d = (edge[k + 1] - a) / static_cast<float>(LIMIT_BLOCK);
    float* y = x + LIMIT_BLOCK * (blocks - 1 - k);  // newest sample of the block first
    for (int32_t i = 0; i < LIMIT_BLOCK; ++i) y[i] *= a + d * static_cast<float>(LIMIT_BLOCK - i);
  }
}

#if defined(__SSE2__)
void limit_peaks_sse2(const float* x, int32_t blocks, float* peaks) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  for (int32_t j = 0; j < blocks; ++j, x += LIMIT_BLOCK) {
    // max_ps(v, lane) is v > lane ? v : lane, the scalar lanes' step.
    __m128 lane = _mm_setzero_ps();
    for (int32_t i = 0; i < LIMIT_BLOCK; i += 4)
      lane = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), magnitude), lane);
    alignas(16) float l[4];
    _mm_store_ps(l, lane);
    peaks[j] = std::max(std::max(l[0], l[1]), std::max(l[2], l[3]));
  }
}

void limit_ramps_sse2(float* x, int32_t blocks, const float* edge) {
  for (int32_t k = 0; k < blocks; ++k) {
    const float a = edge[k];
    const float d = (edge[k + 1] - a) / static_cast<float>(LIMIT_BLOCK);
    const __m128 av = _mm_set1_ps(a);
    const __m128 dv = _mm_set1_ps(d);
    float* y = x + LIMIT_BLOCK * (blocks - 1 - k);
    for (int32_t i = 0; i < LIMIT_BLOCK; i += 4) {
      const float r = static_cast<float>(LIMIT_BLOCK - i);
      const __m128 ramp = _mm_set_ps(r - 3.0f, r - 2.0f, r - 1.0f, r);  // exact small integers
      _mm_storeu_ps(y + i, _mm_mul_ps(_mm_loadu_ps(y + i), _mm_add_ps(av, _mm_mul_ps(dv, ramp))));
    }
  }
}
#endif

void quality_limiter_setup(QualityLimiter& l, int32_t channel_kbps) {
  const Layer3QualityTuning& t = QUALITY_TUNING;
  const auto& curve = t.limit_ceiling_by_rate;
  float share = curve.back().share;
  if (channel_kbps <= curve.front().kbps) {
    share = curve.front().share;
  } else {
    for (size_t k = 1; k < curve.size(); ++k) {
      const QualityCeilingPoint& lo = curve[k - 1];
      const QualityCeilingPoint& hi = curve[k];
      if (channel_kbps < hi.kbps) {
        const float f =
            static_cast<float>(channel_kbps - lo.kbps) / static_cast<float>(hi.kbps - lo.kbps);
        share = lo.share + f * (hi.share - lo.share);
        break;
      }
    }
  }
  l.ceiling = share * FULL_SCALE;
  l.release = static_cast<float>(LIMIT_BLOCK) / static_cast<float>(t.limit_release_samples);
  l.gain = 1.0f;
}

void quality_limit_call(Layer3State& s) {
  QualityStream& qs = quality_stream(s);
  QualityLimiter& l = qs.limiter;
  if (qs.test.no_headroom) return;
  const int32_t channels = s.setup.channels;
  // Peak of each block over the channels, oldest block first: the current
  // call, then the first blocks of the held one.
  std::array<float, CALL_BLOCKS + AHEAD_BLOCKS> peak{};
  bool loud = false;
  for (int32_t c = 0; c < channels; ++c) {
    // Newest sample first: block k of the call ends at element N - B k, so
    // the blocks lie in memory newest last.
    std::array<float, CALL_BLOCKS> now{};
    std::array<float, AHEAD_BLOCKS> next{};
    l.peaks(s.channel_buffer[static_cast<size_t>(c)].data(), CALL_BLOCKS, now.data());
    l.peaks(qs.ahead[static_cast<size_t>(c)].data() + (N - LIMIT_BLOCK * AHEAD_BLOCKS),
            AHEAD_BLOCKS, next.data());
    for (int32_t k = 0; k < CALL_BLOCKS + AHEAD_BLOCKS; ++k) {
      const float p = k < CALL_BLOCKS
                          ? now[static_cast<size_t>(CALL_BLOCKS - 1 - k)]
                          : next[static_cast<size_t>(AHEAD_BLOCKS - 1 - (k - CALL_BLOCKS))];
      peak[static_cast<size_t>(k)] = std::max(peak[static_cast<size_t>(k)], p);
    }
  }
  for (const float p : peak) loud |= p > l.ceiling;
  if (!loud && l.gain == 1.0f) return;
  // Each block's gain: at most the ceiling over its peak, falling towards a
  // peak by at most `slope` per block (from 1 to the least gain a full-scale
  // peak needs within the attack's blocks), and rising at most by the
  // release towards 1 after it.
  const float slope = (1.0f - l.ceiling / FULL_SCALE) / static_cast<float>(AHEAD_BLOCKS);
  std::array<float, CALL_BLOCKS + AHEAD_BLOCKS> want{};
  float w = 1.0f;
  for (int32_t k = CALL_BLOCKS + AHEAD_BLOCKS - 1; k >= 0; --k) {
    const float p = peak[static_cast<size_t>(k)];
    w = std::min(w + slope, 1.0f);
    if (p > l.ceiling) w = std::min(w, l.ceiling / p);
    want[static_cast<size_t>(k)] = w;
  }
  // Gains at the block edges (each at most the gains of the blocks on both
  // sides), linear within a block; the last edge starts the next call.
  std::array<float, CALL_BLOCKS + 1> edge{};
  float g = l.gain;
  edge[0] = l.gain;
  for (int32_t k = 0; k < CALL_BLOCKS; ++k) {
    const float here = std::min(want[static_cast<size_t>(k)], g + (1.0f - g) * l.release);
    const float after =
        std::min(want[static_cast<size_t>(k + 1)], here + (1.0f - here) * l.release);
    edge[static_cast<size_t>(k + 1)] = std::min(here, after);
    g = here;
  }
  l.gain = edge[CALL_BLOCKS];
  static_assert(N == LIMIT_BLOCK * CALL_BLOCKS);
  for (int32_t c = 0; c < channels; ++c)
    l.ramps(s.channel_buffer[static_cast<size_t>(c)].data(), CALL_BLOCKS, edge.data());
}

}  // namespace velqa::layer3
