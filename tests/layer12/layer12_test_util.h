// Helpers for the Layer I/II tests: set a stream up, run the frame coder
// over generated PCM, walk the frame headers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/stream_params.h"
#include "layer12/layer12.h"
#include "layer12/layer12_state.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa::layer12::test {

// Builds Layer I/II coders, feeds them generated PCM and checks the resulting stream frame by
// frame. A config passes through the setup into a Coder, which owns the state that successive
// calls share, so encoding twice with one Coder continues the same stream. A call takes 1152
// samples per channel in either layer. The header walk works out frame lengths and padding by
// itself from bitrate and sampling rate, and it starts from a fresh padding count, so it needs a
// stream from its first frame on.
struct Coder {
  std::unique_ptr<Layer12State> state = std::make_unique<Layer12State>();
  common::StreamParams params;
  EncodeConfig effective;
  int32_t need = 0;
  int32_t layer = 2;
};

// A config with the front end's defaults except the fields given.
inline EncodeConfig make_config(int32_t layer, int32_t mode, int32_t bitrate, int32_t rate) {
  // The bitrate is in kbit/s per channel: 32 with two channels makes a 64 kbit/s stream, whereas
  // ExpectedFrames takes the total.
  EncodeConfig c;
  c.layer = layer;
  c.mode = mode;
  c.bitrate = bitrate;
  c.sample_rate = rate;
  return c;
}

// The setup runs here, so a field such as nsbstereo has to be changed in the config before this
// call.
inline std::unique_ptr<Coder> make_coder(const EncodeConfig& c) {
  auto coder = std::make_unique<Coder>();
  coder->layer = c.layer;
  coder->need = layer12_setup(*coder->state, c, coder->params, coder->effective);
  return coder;
}

// Runs whole calls over `pcm` (interleaved, `channels` per sample; the last
// call is completed with silence). Checks the count pairs and the room.
inline std::vector<uint8_t> encode(Coder& coder, const std::vector<int16_t>& pcm, int channels) {
  std::vector<uint8_t> stream;
  const size_t per_call = 1152 * static_cast<size_t>(channels);
  std::vector<uint8_t> in(2 * per_call);
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM + 64, 0xAB);
  for (size_t start = 0; start < pcm.size(); start += per_call) {
    for (size_t i = 0; i < per_call; ++i) {
      const int16_t v = start + i < pcm.size() ? pcm[start + i] : 0;
      // Low byte first: -2 goes in as FE FF.
      in[2 * i] = static_cast<uint8_t>(v & 0xFF);
      in[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
    }
    // Refilled before each call, because a longer output from the call before would otherwise be
    // taken for a write past the end of this one.
    std::fill(out.begin(), out.end(), 0xAB);
    const CountPair r = coder.layer == 1 ? layer1_frame_coder(*coder.state, in.data(), out.data())
                                         : layer2_frame_coder(*coder.state, in.data(), out.data());
    // The need is in bytes, two per sample: 2304 for one channel, 4608 for two. `channels` must
    // therefore match the coder's mode.
    EXPECT_EQ(consumed_bytes(r), static_cast<uint32_t>(coder.need));
    EXPECT_LE(produced_bytes(r), FRAME_OUTPUT_ROOM);
    for (size_t i = produced_bytes(r); i < out.size(); ++i) {
      if (out[i] != 0xAB) {
        ADD_FAILURE() << "byte " << i << " written past the reported output";
        break;
      }
    }
    stream.insert(stream.end(), out.begin(), out.begin() + produced_bytes(r));
  }
  return stream;
}

// Expected geometry of every frame.
struct ExpectedFrames {
  int id = 1;
  int layer = 2;
  int bitrate_index = 0;
  int sampling_frequency = 0;
  int mode = 0;
  int mode_extension = 0;
  // In kbit/s over all channels. A caller has to set it, since 0 gives a frame length of 0 and the
  // walk could not advance.
  int total_bitrate = 0;
  int fs = 44100;
};

// Walks the stream by the padding rule, checking every header; returns the
// number of frames (0 on the first mismatch).
inline size_t walk_frames(const std::vector<uint8_t>& stream, const ExpectedFrames& x) {
  const long long unit = x.layer == 1 ? 12000LL : 144000LL;
  const long long base = unit * x.total_bitrate / x.fs * (x.layer == 1 ? 4 : 1);
  const long long remainder = unit * x.total_bitrate % x.fs;
  const int slot = x.layer == 1 ? 4 : 1;
  long long acc = x.fs;
  size_t offset = 0;
  size_t frames = 0;
  while (offset < stream.size()) {
    velqa::test::FrameHeader h;
    if (offset + 4 > stream.size() || !velqa::test::parse_frame_header(&stream[offset], h)) {
      ADD_FAILURE() << "no header at offset " << offset << " (frame " << frames << ")";
      return 0;
    }
    // Layer II at 128 kbit/s and 44100 Hz has base 417 and remainder 42300: the count goes from
    // 44100 to 1800 (no padding), then to -40500, which pads the second frame and leaves 3600.
    // With remainder 0 no frame is padded.
    acc -= remainder;
    const bool padded = acc <= 0;
    if (padded) acc += x.fs;
    const bool ok = h.id == x.id && h.layer == x.layer && h.protection_bit == 1 &&
                    h.bitrate_index == x.bitrate_index &&
                    h.sampling_frequency == x.sampling_frequency && h.mode == x.mode &&
                    h.mode_extension == x.mode_extension && h.padding == (padded ? 1 : 0);
    if (!ok) {
      ADD_FAILURE() << "frame " << frames << " header: id " << h.id << " layer " << h.layer
                    << " bitrate_index " << h.bitrate_index << " sf " << h.sampling_frequency
                    << " mode " << h.mode << " ext " << h.mode_extension << " padding " << h.padding
                    << " (expected padding " << padded << ")";
      return 0;
    }
    offset += static_cast<size_t>(base + (padded ? slot : 0));
    ++frames;
  }
  // A last frame cut short puts offset past the end and fails here, but the count is still
  // returned.
  EXPECT_EQ(offset, stream.size());
  return frames;
}

// Music-like test signal: a few partials with vibrato plus noise, per channel.
inline std::vector<int16_t> music_like(int rate, size_t frames, int channels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 600.0);
  std::vector<int16_t> out(frames * channels);
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    for (int c = 0; c < channels; ++c) {
      double v = 0;
      const double f0 = 220.0 * (c + 1) * (1.0 + 0.003 * std::sin(2 * M_PI * 5 * t));
      for (int k = 1; k <= 8; ++k) v += 5000.0 / k * std::sin(2 * M_PI * f0 * k * t + c);
      v += noise(rng);
      // The partials add up to at most about 13600, so the clamp only guards the cast against
      // extreme noise values.
      out[n * channels + c] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
  }
  return out;
}

// One channel of interleaved PCM as doubles.
template <typename T>
std::vector<double> channel_of(const std::vector<T>& pcm, int channels, int ch, size_t first,
                               size_t count) {
  // Positions count samples of one channel. If the PCM ends early the result is shorter than
  // count.
  std::vector<double> out;
  for (size_t n = first; n < first + count && n * channels + ch < pcm.size(); ++n)
    out.push_back(static_cast<double>(pcm[n * channels + ch]));
  return out;
}

}  // namespace velqa::layer12::test
