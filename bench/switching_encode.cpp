// Block-switching measurement tool: codes a 16-bit PCM WAV file with the
// quality coder, block switching on (default) or off (--long-only), and
// reports the share of short granules. Not part of the program: it exists so
// the benchmark scripts can compare the two settings on equal terms.
//
//   velqa_switching_encode IN.wav OUT.mp3 [-B kbit/s per channel] [--long-only]
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder_state.h"
#include "frontend/wav_reader.h"
#include "layer3/quality/quality_state.h"
#include "velqa/velqa.h"

namespace {

struct Wav {
  int channels = 0;
  int rate = 0;
  std::vector<uint8_t> pcm;  // 16-bit little-endian, interleaved
};

// Returns false for input the tool cannot code, including a file with no samples. The header
// parser's result is used as the offset of the first sample byte, with 0 taken as failure.
bool read_wav(const char* path, Wav& w) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  velqa::frontend::WavInfo info;
  velqa::frontend::WavDataChunk data;
  const auto start = static_cast<size_t>(velqa::frontend::parse_wav_header(b, info, &data));
  if (start == 0 || info.type != 0 || info.bits != 16 || info.channels <= 0) return false;
  // A declared data length is capped at the bytes present; without a data chunk, everything after
  // the header counts as samples.
  const size_t n = data.found ? std::min<size_t>(data.length, b.size() - start) : b.size() - start;
  w.channels = info.channels;
  w.rate = info.rate;
  w.pcm.assign(b.begin() + static_cast<std::ptrdiff_t>(start),
               b.begin() + static_cast<std::ptrdiff_t>(start + n));
  return !w.pcm.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IN.wav OUT.mp3 [-B kbps] [--long-only]\n", argv[0]);
    return 2;
  }
  int bitrate = 64;
  bool long_only = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "-B") == 0 && i + 1 < argc) {
      bitrate = std::atoi(argv[++i]);
    } else if (std::strncmp(argv[i], "-B", 2) == 0) {
      bitrate = std::atoi(argv[i] + 2);
    }
    if (std::strcmp(argv[i], "--long-only") == 0) long_only = true;
  }
  Wav wav;
  if (!read_wav(argv[1], wav)) {
    std::fprintf(stderr, "%s: not a 16-bit PCM WAV file\n", argv[1]);
    return 1;
  }
  velqa::EncodeConfig config;
  config.bitrate = bitrate;
  config.sample_rate = wav.rate;
  config.quality = 1;
  if (wav.channels == 1) config.mode = 3;
  velqa::Encoder encoder;
  const int32_t need = velqa::encoder_init(encoder, config, 0, 0, 0);
  if (need <= 0) return 1;
  velqa::layer3::QualityStream& qs =
      velqa::layer3::quality_stream(*velqa::EncoderAccess::state(encoder)->layer3);
  // Long blocks only: the window sequence never hears of an attack.
  if (long_only)
    qs.test.attack_source = [](velqa::layer3::Layer3State&, int32_t, int32_t) { return false; };
  std::vector<uint8_t> out(velqa::FRAME_OUTPUT_ROOM);
  std::vector<uint8_t> stream;
  size_t pos = 0;
  while (wav.pcm.size() - pos >= static_cast<size_t>(need)) {
    const velqa::CountPair r =
        velqa::encoder_frame(encoder, std::span<const uint8_t>(wav.pcm).subspan(pos), out);
    pos += velqa::consumed_bytes(r);
    stream.insert(stream.end(), out.begin(), out.begin() + velqa::produced_bytes(r));
  }
  std::span<const uint8_t> rest = std::span<const uint8_t>(wav.pcm).subspan(pos);
  for (uint32_t n; (n = velqa::encoder_flush(encoder, rest, out)) != 0; rest = {})
    stream.insert(stream.end(), out.begin(), out.begin() + n);
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  const double share = qs.blocks.channel_granules > 0
                           ? 100.0 * static_cast<double>(qs.blocks.short_channel_granules) /
                                 static_cast<double>(qs.blocks.channel_granules)
                           : 0.0;
  std::fprintf(stderr, "short granules %.1f %%\n", share);
  return 0;
}
