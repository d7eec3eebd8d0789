// Test helpers for how a decoded stream compares with its input: noise
// against the input at the stated codec delay, band energies from windowed
// spectra, and a music-like input to measure them on. No engine code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velqa::test {

// Per channel, the noise of `decoded` against `input` (both interleaved,
// `channels` per frame) in dB: 10 log10 of the error energy over the input
// energy, sample n of the input against sample n + delay of the decoded
// signal. Input samples without a decoded one count as error in full.
std::vector<double> noise_db_per_channel(const std::vector<int16_t>& input,
                                         const std::vector<int16_t>& decoded, int channels,
                                         int delay);

// The same within the band below `top_hz` (from windowed spectra of the
// error and of the input, as band_energies): the noise where the coder
// codes, whatever it leaves out above.
std::vector<double> band_noise_db_per_channel(const std::vector<int16_t>& input,
                                              const std::vector<int16_t>& decoded, int channels,
                                              int delay, int rate, double top_hz);

// Energy of one channel in the bands [edges[k], edges[k + 1]) Hz, summed
// over Hann-windowed 1024-point spectra hopping by 512 from sample `from`.
std::vector<double> band_energies(const std::vector<double>& x, int rate, size_t from,
                                  const std::vector<double>& edges);

// One channel of interleaved samples, from frame `first` on (`delay` frames
// later in a decoded signal).
std::vector<double> channel_samples(const std::vector<int16_t>& pcm, int channels, int channel,
                                    size_t first = 0);

// Music-like input, interleaved 16-bit: harmonic voices with vibrato and
// note envelopes, a noise floor rising towards the high bands, and a short
// noise burst every quarter second. `width` 0 gives equal channels, 1 each
// side its own voices and noise.
std::vector<int16_t> music_like_input(int rate, double seconds, int channels, double width,
                                      uint32_t seed);

}  // namespace velqa::test
