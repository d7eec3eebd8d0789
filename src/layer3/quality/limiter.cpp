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
  l.release = 1.0f / static_cast<float>(t.limit_release_samples);
  l.gain = 1.0f;
}

void quality_limit_call(Layer3State& s) {
  QualityStream& qs = quality_stream(s);
  QualityLimiter& l = qs.limiter;
  if (qs.test.no_headroom) return;
  const int32_t ahead = QUALITY_TUNING.limit_attack_samples;
  const int32_t channels = s.setup.channels;
  // Peak over the channels, oldest sample first: the current call, then the
  // first samples of the held one.
  std::array<float, N + MAX_LIMIT_ATTACK> peak{};
  bool loud = false;
  for (int32_t c = 0; c < channels; ++c) {
    const float* now = s.channel_buffer[static_cast<size_t>(c)].data();
    const float* next = qs.ahead[static_cast<size_t>(c)].data();
    for (int32_t n = 0; n < N; ++n)
      peak[static_cast<size_t>(n)] =
          std::max(peak[static_cast<size_t>(n)], std::fabs(now[N - 1 - n]));
    for (int32_t n = 0; n < ahead; ++n)
      peak[static_cast<size_t>(N + n)] =
          std::max(peak[static_cast<size_t>(N + n)], std::fabs(next[N - 1 - n]));
  }
  for (int32_t n = 0; n < N + ahead; ++n) loud |= peak[static_cast<size_t>(n)] > l.ceiling;
  if (!loud && l.gain == 1.0f) return;
  // Each sample's gain: at most the ceiling over its peak, falling towards
  // a peak by at most `slope` per sample (from 1 to the least gain a
  // full-scale peak needs within `ahead` samples), and rising at most by the
  // release towards 1 after it.
  const float slope = (1.0f - l.ceiling / FULL_SCALE) / static_cast<float>(ahead);
  std::array<float, N + MAX_LIMIT_ATTACK> want{};
  float w = 1.0f;
  for (int32_t n = N + ahead - 1; n >= 0; --n) {
    const float p = peak[static_cast<size_t>(n)];
    w = std::min(w + slope, 1.0f);
    if (p > l.ceiling) w = std::min(w, l.ceiling / p);
    want[static_cast<size_t>(n)] = w;
  }
  std::array<float, N> gain{};
  float g = l.gain;
  for (int32_t n = 0; n < N; ++n) {
    g = std::min(want[static_cast<size_t>(n)], g + (1.0f - g) * l.release);
    gain[static_cast<size_t>(n)] = g;
  }
  l.gain = g;
  for (int32_t c = 0; c < channels; ++c) {
    float* x = s.channel_buffer[static_cast<size_t>(c)].data();
    for (int32_t n = 0; n < N; ++n) x[N - 1 - n] *= gain[static_cast<size_t>(n)];
  }
}

}  // namespace velqa::layer3
