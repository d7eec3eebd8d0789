// WAV files that are legal but unusual, coded by the program: what counts
// is the stream, compared with the plain file holding the same audio.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "frontend/wav_fixtures.h"

namespace velqa::cli_test {
namespace {

using frontend::fixtures::Chunk;
using frontend::fixtures::format_body;
using frontend::fixtures::riff;

// Codes `wav` and returns the stream; the run must succeed.
std::vector<uint8_t> coded(const std::vector<uint8_t>& wav,
                           const std::vector<std::string>& extra = {}) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), wav);
  std::vector<std::string> args = {"in.wav", "out.mp3"};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = run_velqa(args, {dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return bytes_of(dir.file("out.mp3"));
}

std::vector<uint8_t> pcm16(size_t frames, int channels) {
  const std::vector<int16_t> samples = test::sine(440, 8000, 44100, frames, channels);
  std::vector<uint8_t> bytes;
  for (const int16_t s : samples) {
    bytes.push_back(static_cast<uint8_t>(s & 0xFF));
    bytes.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
  }
  return bytes;
}

// A LIST chunk of odd length with its pad byte ahead of the data chunk: the
// data chunk is found and coded in full.
TEST(WavInputCli, OddChunkWithItsPadByte) {
  const std::vector<uint8_t> pcm = pcm16(3 * 1152, 2);
  const Chunk fmt{"fmt ", format_body(1, 2, 44100, 4, 16)};
  std::vector<uint8_t> list_body(12, 'm');
  list_body[11] = 0;  // the pad byte
  const std::vector<uint8_t> plain = coded(riff({fmt, {"data", pcm}}));
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(coded(riff({fmt, {"LIST", list_body, 11}, {"data", pcm}})), plain);
}

// A LIST chunk of odd length whose writer left the pad byte out, ahead of a
// data chunk whose length has a printable low byte (0x41): one byte on, the
// data chunk's header also reads as a chunk ("ataA"). The data chunk is
// found, from a file and from a pipe, and every sample is coded; the file
// is over 64 KiB, so a reader that misses the data chunk and takes the audio
// to start behind a search window would code a stream of another length.
TEST(WavInputCli, OddChunkWithoutItsPadByte) {
  std::vector<uint8_t> pcm = pcm16(16 * 1152 + 16, 2);
  pcm.resize(0x10041 & ~size_t{3});  // a data length of 0x10040: low byte '@'
  const Chunk fmt{"fmt ", format_body(1, 2, 44100, 4, 16)};
  const std::vector<uint8_t> list_body(11, 'm');
  const std::vector<uint8_t> plain = coded(riff({fmt, {"data", pcm}}));
  ASSERT_FALSE(plain.empty());
  const std::vector<uint8_t> unpadded = riff({fmt, {"LIST", list_body}, {"data", pcm}});
  EXPECT_EQ(coded(unpadded), plain);

  ScratchDir dir;
  RunOptions from_pipe{dir.path(), Stdin::Bytes};
  from_pipe.stdin_bytes = unpadded;
  const RunResult r = run_velqa({"/dev/stdin", "out.mp3"}, from_pipe);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(bytes_of(dir.file("out.mp3")), plain);
}

// A 16-bit stereo file whose block align says 2: coded by its bits field,
// the same stream as with the right block align.
TEST(WavInputCli, BitsFieldOverAWrongBlockAlign) {
  const std::vector<uint8_t> pcm = pcm16(10 * 1152, 2);
  const std::vector<uint8_t> right =
      coded(riff({{"fmt ", format_body(1, 2, 44100, 4, 16)}, {"data", pcm}}));
  EXPECT_EQ(coded(riff({{"fmt ", format_body(1, 2, 44100, 2, 16)}, {"data", pcm}})), right);
}

// An 8-bit mono file of 5001 samples codes its last sample too; the pad
// byte behind an odd data chunk is not a sample.
TEST(WavInputCli, OddDataLengthCodesTheLastSample) {
  std::vector<uint8_t> samples(5001, 128);
  samples.back() = 255;  // a click in the last sample only
  const std::vector<uint8_t> all = coded(test::make_wav8(samples, 1, 22050));
  const std::vector<uint8_t> without_last =
      coded(test::make_wav8({samples.begin(), samples.end() - 1}, 1, 22050));
  EXPECT_NE(all, without_last) << "the last sample was dropped";
  std::vector<uint8_t> padded_file = test::make_wav8(samples, 1, 22050);
  padded_file.resize(padded_file.size() + 1, 0);  // RIFF pad byte behind the odd data chunk
  EXPECT_EQ(coded(padded_file), all);
}

}  // namespace
}  // namespace velqa::cli_test
