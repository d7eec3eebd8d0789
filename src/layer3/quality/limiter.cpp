#include "layer3/quality/limiter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "layer3/layer3_state.h"
#include "layer3/quality/quality_state.h"
#include "layer3/quality/tuning.h"

namespace velqa::layer3 {
namespace {

constexpr float FULL_SCALE = 32768.0f;
constexpr int32_t N = input::CALL_SAMPLES;
// The gain is set per block of samples and interpolated within it.
constexpr int32_t LIMIT_BLOCK = 16;
constexpr int32_t CALL_BLOCKS = N / LIMIT_BLOCK;
constexpr int32_t AHEAD_BLOCKS = Layer3QualityTuning{}.limit_attack_samples / LIMIT_BLOCK;
static_assert(Layer3QualityTuning{}.limit_attack_samples % LIMIT_BLOCK == 0);
static_assert(LIMIT_BLOCK % 4 == 0);  // the peak's four chains

}  // namespace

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
    const float* now = s.channel_buffer[static_cast<size_t>(c)].data();
    const float* next = qs.ahead[static_cast<size_t>(c)].data();
    for (int32_t k = 0; k < CALL_BLOCKS + AHEAD_BLOCKS; ++k) {
      // Newest sample first: block k of the call ends at element N - B k.
      const float* x = k < CALL_BLOCKS ? now + (N - LIMIT_BLOCK * (k + 1))
                                       : next + (N - LIMIT_BLOCK * (k - CALL_BLOCKS + 1));
      // Four running maxima (no NaN ever wins a comparison, so the largest
      // is the one running maximum's), four chains in parallel.
      std::array<float, 4> lane{};
      for (int32_t i = 0; i < LIMIT_BLOCK; i += 4)
        for (size_t j = 0; j < 4; ++j)
          lane[j] = std::max(lane[j], std::fabs(x[i + static_cast<int32_t>(j)]));
      peak[static_cast<size_t>(k)] =
          std::max(peak[static_cast<size_t>(k)],
                   std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3])));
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
  for (int32_t c = 0; c < channels; ++c) {
    float* x = s.channel_buffer[static_cast<size_t>(c)].data();
    for (int32_t k = 0; k < CALL_BLOCKS; ++k) {
      const float a = edge[static_cast<size_t>(k)];
      const float d = (edge[static_cast<size_t>(k + 1)] - a) / static_cast<float>(LIMIT_BLOCK);
      float* y = x + (N - LIMIT_BLOCK * (k + 1));  // newest sample of the block first
      for (int32_t i = 0; i < LIMIT_BLOCK; ++i) y[i] *= a + d * static_cast<float>(LIMIT_BLOCK - i);
    }
  }
}

}  // namespace velqa::layer3
