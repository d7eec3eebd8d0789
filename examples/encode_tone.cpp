// Encodes two seconds of a 440 Hz stereo tone to an MPEG audio file with the
// velqa engine: encode_tone out.mp3 [layer]
#include <velqa/velqa.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: encode_tone out.mp3 [layer]\n");
    return 2;
  }
  constexpr int RATE = 44100;
  constexpr int SECONDS = 2;

  velqa::EncodeConfig config;  // command-line defaults: joint stereo, Layer III
  config.sample_rate = RATE;
  if (argc > 2) config.layer = std::atoi(argv[2]);

  velqa::Encoder encoder;
  const int32_t need = velqa::encoder_init(encoder, config, /*width_flag=*/0,
                                           /*algor_select=*/0, /*mono_downmix=*/0);
  if (need <= 0) {
    std::fprintf(stderr, "encoder_init failed\n");
    return 1;
  }

  // Interleaved 16-bit little-endian PCM.
  std::vector<uint8_t> pcm;
  for (int n = 0; n < RATE * SECONDS; ++n) {
    const auto s = static_cast<int16_t>(12000.0 * std::sin(2.0 * M_PI * 440.0 * n / RATE));
    for (int ch = 0; ch < 2; ++ch) {
      pcm.push_back(static_cast<uint8_t>(s & 0xFF));
      pcm.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
  }

  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<uint8_t> frame(velqa::FRAME_OUTPUT_ROOM);
  size_t pos = 0;
  while (pcm.size() - pos >= static_cast<size_t>(need)) {
    const velqa::CountPair r = velqa::encoder_frame(
        encoder, std::span<const uint8_t>(pcm.data() + pos, static_cast<size_t>(need)), frame);
    pos += velqa::consumed_bytes(r);
    std::fwrite(frame.data(), 1, velqa::produced_bytes(r), out);
  }
  // The rest of the input (fewer than `need` bytes), the filterbank delay and
  // any frames held back for the bit reservoir.
  std::span<const uint8_t> rest(pcm.data() + pos, pcm.size() - pos);
  while (const uint32_t n = velqa::encoder_flush(encoder, rest, frame)) {
    std::fwrite(frame.data(), 1, n, out);
    rest = {};
  }
  std::fclose(out);
  return 0;
}
