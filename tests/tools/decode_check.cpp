// Decodes an MPEG audio file with libmpg123 and reports frames, rate,
// channels and errors; exits non-zero unless the stream decodes cleanly and
// holds at least one frame.
#include <cstdio>

#include "support/mpeg_decode.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decode_check file.mp3\n");
    return 2;
  }
  const auto stream = velqa::test::read_file(argv[1]);
  const auto d = velqa::test::decode_mpeg(stream);
  std::printf("%s: %zu frames, %ld Hz, %d channels, %zu samples, %d errors\n", argv[1], d.frames,
              d.rate, d.channels, d.samples_per_channel(), d.errors);
  if (!d.log.empty()) std::fputs(d.log.c_str(), stderr);
  return d.ok && d.frames > 0 ? 0 : 1;
}
