/*
 * Measures how far a decoded signal lies from its input, and makes an input to measure on. Both
 * noise functions pair input sample n with decoded sample n + delay and return error energy over
 * input energy in dB. One sums over the samples themselves; the other sends input and error
 * through band_energies, which windows overlapping blocks and transforms them with the local fft.
 */
#include "decoded_fidelity.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

namespace velqa::test {

std::vector<double> noise_db_per_channel(const std::vector<int16_t>& input,
                                         const std::vector<int16_t>& decoded, int channels,
                                         int delay) {
  const size_t frames = input.size() / static_cast<size_t>(channels);
  const size_t decoded_frames = decoded.size() / static_cast<size_t>(channels);
  std::vector<double> out;
  for (int c = 0; c < channels; ++c) {
    // The 1e-9 floor keeps the quotient and logarithm finite: silence decoded as silence gives 0
    // dB. A decoded signal missing altogether also gives 0 dB, as its error equals the input.
    double signal = 1e-9, error = 1e-9;
    for (size_t n = 0; n < frames; ++n) {
      const double x = input[n * channels + c];
      const size_t at = n + static_cast<size_t>(delay);
      const double y = at < decoded_frames ? decoded[at * channels + c] : 0.0;
      signal += x * x;
      error += (y - x) * (y - x);
    }
    out.push_back(10.0 * std::log10(error / signal));
  }
  return out;
}

namespace {

// In-place radix-2 FFT of a power-of-two length.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // j follows i with its bits reversed, carrying from the top bit down: for n = 8, i = 1, 2, 3
  // gives j = 4, 2, 6. Swapping only when i < j moves each pair once; a second swap would undo it.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1.0;
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        wk *= w;
      }
    }
  }
}

}  // namespace

std::vector<double> band_energies(const std::vector<double>& x, int rate, size_t from,
                                  const std::vector<double>& edges) {
  constexpr size_t N = 1024;
  std::vector<double> out(edges.size() - 1, 0.0);
  std::vector<std::complex<double>> frame(N);
  // A tail shorter than a block is left out, so fewer than 1024 samples after `from` leave all
  // bands at zero. Energies add up over blocks without averaging, so only signals of equal length
  // compare.
  for (size_t at = from; at + N <= x.size(); at += N / 2) {
    for (size_t n = 0; n < N; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (static_cast<double>(n) + 0.5) / N);
      frame[n] = w * x[at + n];
    }
    fft(frame);
    for (size_t k = 1; k < N / 2; ++k) {
      const double hz = static_cast<double>(k) * rate / N;
      // Needs ascending edges. The first edge above hz closes its band: with edges 0, 400, 800 at
      // 44100 Hz, bin 10 lies at 430.7 Hz, upper has index 2 and the energy goes to band 1.
      const auto upper = std::upper_bound(edges.begin(), edges.end(), hz);
      if (upper == edges.begin() || upper == edges.end()) continue;
      out[static_cast<size_t>(upper - edges.begin()) - 1] += std::norm(frame[k]);
    }
  }
  return out;
}

std::vector<double> band_noise_db_per_channel(const std::vector<int16_t>& input,
                                              const std::vector<int16_t>& decoded, int channels,
                                              int delay, int rate, double top_hz) {
  const size_t frames = input.size() / static_cast<size_t>(channels);
  const size_t decoded_frames = decoded.size() / static_cast<size_t>(channels);
  std::vector<double> out;
  for (int c = 0; c < channels; ++c) {
    std::vector<double> x(frames), error(frames);
    for (size_t n = 0; n < frames; ++n) {
      x[n] = input[n * channels + c];
      const size_t at = n + static_cast<size_t>(delay);
      error[n] = (at < decoded_frames ? decoded[at * channels + c] : 0.0) - x[n];
    }
    const std::vector<double> edges = {0.0, top_hz};
    const double signal = band_energies(x, rate, 0, edges)[0] + 1e-9;
    const double noise = band_energies(error, rate, 0, edges)[0] + 1e-9;
    out.push_back(10.0 * std::log10(noise / signal));
  }
  return out;
}

std::vector<double> channel_samples(const std::vector<int16_t>& pcm, int channels, int channel,
                                    size_t first) {
  std::vector<double> out;
  for (size_t n = first; n * channels + static_cast<size_t>(channel) < pcm.size(); ++n)
    out.push_back(pcm[n * channels + static_cast<size_t>(channel)]);
  return out;
}

std::vector<int16_t> music_like_input(int rate, double seconds, int channels, double width,
                                      uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double f0[2][3] = {{196.0, 294.0, 1175.0}, {233.0, 349.0, 1397.0}};
  std::vector<int16_t> out(frames * static_cast<size_t>(channels));
  double last[2] = {0.0, 0.0};
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    double side[2] = {0.0, 0.0};
    // Both sides are drawn whatever `channels` and `width` are, so with equal rate and seed the
    // first side stays the same when those change.
    for (int v = 0; v < 2; ++v) {
      for (int k = 0; k < 3; ++k) {
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 1.7 * t + k + 2 * v);
        const double f = f0[v][k] * (1.0 + 0.004 * std::sin(2 * M_PI * (5.0 + k) * t));
        // At 16000 Hz the limit is 7200 Hz, so the 1397 Hz voice gets five harmonics instead of
        // ten.
        for (int h = 1; h <= 10 && f * h < rate * 0.45; ++h)
          side[v] += 2400.0 * env / h * std::sin(2 * M_PI * f * h * t + 0.4 * h);
      }
      const double white = noise(rng);
      // Subtracting half the previous draw gives a gain of 0.5 at 0 Hz and 1.5 at half the rate.
      side[v] += 350.0 * (white - 0.5 * last[v]);  // more noise up high
      last[v] = white;
      if (n % static_cast<size_t>(rate / 4) < 48) side[v] += 5000.0 * noise(rng);
    }
    const double values[2] = {side[0], (1.0 - width) * side[0] + width * side[1]};
    for (int c = 0; c < channels; ++c) {
      const double x = channels == 1 ? 0.5 * (values[0] + values[1]) : values[c];
      out[n * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
    }
  }
  return out;
}

}  // namespace velqa::test
