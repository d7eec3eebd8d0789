// Layer I/II frame coders: one call on music-like stereo input at 44100 Hz,
// and a whole file (the shared rock clip) through the Layer II coder.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/stream_params.h"
#include "layer12/layer12.h"
#include "layer12/layer12_state.h"

namespace {

using velqa::EncodeConfig;
using velqa::layer12::Layer12State;

// Calls' worth of interleaved 16-bit little-endian stereo: partials with
// vibrato plus noise.
std::vector<uint8_t> music_like_input(int calls) {
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 800.0);
  // One call takes 1152 samples per channel; at 4 bytes per stereo sample that is 4608 bytes, the
  // step used by the encoding loops below.
  const size_t frames = 1152 * static_cast<size_t>(calls);
  std::vector<uint8_t> out(frames * 4);
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / 44100.0;
    for (int c = 0; c < 2; ++c) {
      double v = noise(rng);
      // The second channel's fundamental is an octave above the first (392 against 196 Hz), so the
      // two channels differ in content. Both sway by 0.4 % at 4 Hz.
      const double f0 = 196.0 * (c + 1) * (1.0 + 0.004 * std::sin(2 * M_PI * 4 * t));
      for (int k = 1; k <= 12; ++k) v += 4000.0 / k * std::sin(2 * M_PI * f0 * k * t + k);
      // Clamping comes before the narrowing, since a value beyond the 16-bit range would not
      // survive the cast as a loud sample of the same sign.
      const auto s = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
      out[4 * n + 2 * c] = static_cast<uint8_t>(s & 0xFF);
      // Low byte first, then high byte. For s = -2 the unsigned pattern is 0xFFFE, stored as FE
      // FF.
      out[4 * n + 2 * c + 1] = static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF);
    }
  }
  return out;
}

// Owns the coder state on the heap, together with the results layer12_setup fills in. The state
// carries over from call to call, so one Stream serves one continuous encode.
struct Stream {
  std::unique_ptr<Layer12State> state = std::make_unique<Layer12State>();
  velqa::common::StreamParams params;
  EncodeConfig effective;
  int32_t need = 0;
};

std::unique_ptr<Stream> make_stream(int layer, int mode, int bitrate) {
  auto s = std::make_unique<Stream>();
  EncodeConfig c;
  c.layer = layer;
  c.mode = mode;
  c.bitrate = bitrate;
  c.sample_rate = 44100;
  s->need = velqa::layer12::layer12_setup(*s->state, c, s->params, s->effective);
  return s;
}

void run_calls(benchmark::State& state, int layer, int mode, int bitrate) {
  auto s = make_stream(layer, mode, bitrate);
  constexpr int CALLS = 64;
  const auto input = music_like_input(CALLS);
  std::vector<uint8_t> out(velqa::FRAME_OUTPUT_ROOM);
  int call = 0;
  for (auto _ : state) {
    const uint8_t* in = input.data() + static_cast<size_t>(call) * 4608;
    const auto r = layer == 1 ? velqa::layer12::layer1_frame_coder(*s->state, in, out.data())
                              : velqa::layer12::layer2_frame_coder(*s->state, in, out.data());
    benchmark::DoNotOptimize(r);
    // After the last of the 64 blocks the input starts again while the coder state runs on.
    call = (call + 1) % CALLS;
  }
  // Items are samples per channel, so items per second divided by 44100 gives the speed relative
  // to real time.
  state.SetItemsProcessed(state.iterations() * 1152);
}

// The last argument is the bitrate per channel: 96 here means 192 kbit/s for the stereo pair.
void BM_Layer2FrameCoder(benchmark::State& state) { run_calls(state, 2, 0, 96); }
void BM_Layer2FrameCoderJoint(benchmark::State& state) { run_calls(state, 2, 1, 64); }
void BM_Layer1FrameCoder(benchmark::State& state) { run_calls(state, 1, 0, 192); }
BENCHMARK(BM_Layer2FrameCoder);
BENCHMARK(BM_Layer2FrameCoderJoint);
BENCHMARK(BM_Layer1FrameCoder);

// The PCM data of a canonical 16-bit stereo WAV file (empty when missing).
std::vector<uint8_t> wav_data(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  // Chunks start after the 12-byte RIFF header, each with a 4-byte id and a 4-byte size. A missing
  // file leaves bytes empty, so the loop never runs and the result is empty.
  for (size_t p = 12; p + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, &bytes[p + 4], 4);
    // The end is capped at the file size, so a data chunk that declares more than is present
    // yields just the bytes that exist.
    if (std::memcmp(&bytes[p], "data", 4) == 0)
      return std::vector<uint8_t>(bytes.begin() + p + 8,
                                  bytes.begin() + std::min(bytes.size(), p + 8 + size));
    // Odd-sized chunks are followed by a pad byte: a size of 5 moves p by 14.
    p += 8 + size + (size & 1);
  }
  return {};
}

// The shared rock clip, found from this source file's place in the tree.
std::string clip_path() {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../../shared/audio/rock_dense_44k_stereo_10s.wav";
}

// Whole-file Layer II encode at 192 kbit/s stereo, input already in memory.
void BM_Layer2WholeFile(benchmark::State& state) {
  const auto pcm = wav_data(clip_path());
  // Also catches a missing clip, for which wav_data returns an empty vector.
  if (pcm.size() < 4608) {
    state.SkipWithError("audio clip not found");
    return;
  }
  std::vector<uint8_t> out(velqa::FRAME_OUTPUT_ROOM);
  for (auto _ : state) {
    // A new stream per pass makes each pass start from the same state; its setup is therefore part
    // of the measured time.
    auto s = make_stream(2, 0, 96);
    size_t written = 0;
    // Codes whole blocks only and does not flush, so a tail shorter than 4608 bytes is left out.
    for (size_t p = 0; p + 4608 <= pcm.size(); p += 4608)
      written +=
          velqa::produced_bytes(velqa::layer12::layer2_frame_coder(*s->state, &pcm[p], out.data()));
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_Layer2WholeFile)->Unit(benchmark::kMillisecond);

}  // namespace
