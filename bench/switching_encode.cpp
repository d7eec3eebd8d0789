// Block-switching measurement tool: codes a 16-bit PCM WAV file with the
// quality coder, block switching on (default) or off (--long-only), and
// reports the share of short granules. Not part of the program: it exists so
// the benchmark scripts can compare the two settings on equal terms.
//
//   velqa_switching_encode IN.wav OUT.mp3 [-B kbit/s per channel] [--long-only]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder_state.h"
#include "velqa/velqa.h"

namespace {

struct Wav {
  int channels = 0;
  int rate = 0;
  std::vector<uint8_t> pcm;  // 16-bit little-endian, interleaved
};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool read_wav(const char* path, Wav& w) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return false;
  int bits = 0;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = le32(&b[at + 4]);
    const uint8_t* body = &b[at + 8];
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16) {
      w.channels = le16(body + 2);
      w.rate = static_cast<int>(le32(body + 4));
      bits = le16(body + 14);
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      const size_t n = std::min<size_t>(size, b.size() - at - 8);
      w.pcm.assign(body, body + n);
    }
    at += 8 + size + (size & 1);
  }
  return bits == 16 && w.channels > 0 && !w.pcm.empty();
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
  velqa::layer3::Layer3State& l3 = *velqa::EncoderAccess::state(encoder)->layer3;
  if (long_only) l3.blocks.enabled = false;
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
  const double share = l3.blocks.channel_granules > 0
                           ? 100.0 * static_cast<double>(l3.blocks.short_channel_granules) /
                                 static_cast<double>(l3.blocks.channel_granules)
                           : 0.0;
  std::fprintf(stderr, "short granules %.1f %%\n", share);
  return 0;
}
