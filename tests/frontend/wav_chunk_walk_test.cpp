// Metadata chunks ahead of the data, with and without the pad byte behind
// an odd length, for every low byte of the data length: the walk must land
// on the data chunk whatever bytes sit where the two readings differ, and
// the driver must code every sample. Each file is coded in-process and its
// stream compared with that of the plain file holding the same samples.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend/classic_console.h"
#include "frontend/encode_driver.h"
#include "frontend/wav_reader.h"
#include "support/mpeg_decode.h"
#include "wav_fixtures.h"

namespace velqa::frontend {
namespace {

using namespace fixtures;

// A metadata chunk as writers make them: printable text, so that a reading
// one byte off sees printable identifiers too.
struct Metadata {
  const char* name;
  const char* id;
  size_t length;
  bool padded;  // an odd length followed by its pad byte
};

std::vector<uint8_t> metadata_bytes(const Metadata& m) {
  const std::string text = "INFOISFT Lavf60.16.100 comment: take 7, room B ";
  std::vector<uint8_t> body;
  for (size_t i = 0; i < m.length; ++i) body.push_back(static_cast<uint8_t>(text[i % text.size()]));
  std::vector<uint8_t> out;
  put_id(out, m.id);
  put_u32(out, static_cast<uint32_t>(m.length));
  out.insert(out.end(), body.begin(), body.end());
  if (m.padded && m.length % 2 == 1) out.push_back(0);
  return out;
}

// A RIFF/WAVE file: 8-bit mono format, the metadata chunks, then `pcm`.
std::vector<uint8_t> wav_file(const std::vector<Metadata>& metadata,
                              const std::vector<uint8_t>& pcm) {
  std::vector<uint8_t> out = riff({{"fmt ", format_body(1, 1, 22050, 1, 8)}});
  for (const Metadata& m : metadata) {
    const std::vector<uint8_t> bytes = metadata_bytes(m);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  put_id(out, "data");
  put_u32(out, static_cast<uint32_t>(pcm.size()));
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

// 8-bit samples (every byte one sample, so any length is whole samples),
// a noise-like sequence that starts with printable bytes.
std::vector<uint8_t> samples(size_t count) {
  std::vector<uint8_t> pcm(count);
  uint32_t x = 12345;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    pcm[i] = static_cast<uint8_t>(0x20 + (x >> 16) % 0x5F);
  }
  return pcm;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/velqa_walk_XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The stream velqa writes for `wav` (Layer II, so that every sample shows
// in the frames without a reservoir's look-ahead), or empty on failure.
std::vector<uint8_t> coded(const TempDir& dir, const std::vector<uint8_t>& wav) {
  test::write_file(dir.file("in.wav"), wav);
  std::FILE* console = std::fopen("/dev/null", "w");
  EncodeConfig config;
  config.layer = 2;
  ClassicConsole run_console(console);
  DriverOptions options;
  options.console = &run_console;
  const EncodeResult r =
      encode_file(dir.file("in.wav"), dir.file("out.mp2"), config, 0, 0, options);
  std::fclose(console);
  if (r.failed) return {};
  return test::read_file(dir.file("out.mp2"));
}

TEST(WavChunkWalk, EveryLowByteOfTheDataLengthWithAndWithoutPadBytes) {
  const std::vector<std::vector<Metadata>> layouts = {
      {{"LIST even", "LIST", 26, true}},
      {{"LIST odd, padded", "LIST", 27, true}},
      {{"LIST odd, no pad", "LIST", 27, false}},
      {{"bext even", "bext", 602, true}},
      {{"bext odd, padded", "bext", 603, true}},
      {{"bext odd, no pad", "bext", 603, false}},
      {{"fact even", "fact", 4, true}},
      {{"fact odd, padded", "fact", 5, true}},
      {{"fact odd, no pad", "fact", 5, false}},
      {{"fact odd, no pad", "fact", 5, false},
       {"bext odd, padded", "bext", 603, true},
       {"LIST odd, no pad", "LIST", 27, false}},
  };
  TempDir dir;
  int failures = 0;
  for (int low = 0; low < 256 && failures < 10; ++low) {
    // The second byte 0x20 is printable too: both readings look plausible
    // for longer.
    const std::vector<uint8_t> pcm = samples(0x2000 + static_cast<size_t>(low));
    const std::vector<uint8_t> plain = coded(dir, wav_file({}, pcm));
    ASSERT_FALSE(plain.empty()) << low;
    for (const std::vector<Metadata>& layout : layouts) {
      const std::vector<uint8_t> wav = wav_file(layout, pcm);
      WavInfo info;
      WavDataChunk data;
      const int32_t start = parse_wav_header(wav, info, &data);
      const auto expected_start = static_cast<int32_t>(wav.size() - pcm.size());
      const bool same =
          start == expected_start && data.length == pcm.size() && coded(dir, wav) == plain;
      if (!same) ++failures;
      EXPECT_TRUE(same) << layout.back().name << " (of " << layout.size()
                        << "), data length low byte " << low << ": PCM start " << start
                        << ", expected " << expected_start;
    }
  }
}

// The plain stream itself holds every sample: the decoded length covers
// the samples (Layer II pads to whole frames; the filterbank's delay is
// flushed).
TEST(WavChunkWalk, ThePlainFileCodesEverySample) {
  TempDir dir;
  const std::vector<uint8_t> pcm = samples(0x2041);
  const test::DecodedStream d = test::decode_mpeg(coded(dir, wav_file({}, pcm)));
  ASSERT_TRUE(d.ok) << d.log;
  EXPECT_GE(d.samples_per_channel(), pcm.size());
}

}  // namespace
}  // namespace velqa::frontend
