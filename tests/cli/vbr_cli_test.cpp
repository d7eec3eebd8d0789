// Variable bitrate through the real program: --vbr with and without a level
// writes a Xing-tagged stream whose frames take several bitrates, its tag
// finished on the file; --abr lands near its mean.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "support/info_tag_reader.h"
#include "support/layer3_stream_check.h"

namespace velqa::cli_test {
namespace {

// Two seconds of a quiet tone, then two of loud noise: frames of very
// different sizes.
std::vector<uint8_t> quiet_then_loud() {
  std::vector<int16_t> pcm = test::sine(440, 500, 44100, 2 * 44100, 2);
  uint32_t seed = 3u;
  for (size_t i = 0; i < 2 * 44100 * 2; ++i) {
    seed = seed * 1664525u + 1013904223u;
    pcm.push_back(static_cast<int16_t>((static_cast<int32_t>(seed >> 16) - 32768) / 2));
  }
  return test::make_wav(pcm, 2, 44100);
}

struct Coded {
  test::InfoTag tag;
  std::set<int> indices;
  size_t bytes = 0;
  size_t frames = 0;
};

Coded coded(const std::vector<uint8_t>& file) {
  Coded c;
  const std::vector<uint8_t> stream = test::without_id3(file);
  const test::TaggedStream walk = test::walk_tagged_stream(stream);
  c.tag = walk.tag;
  EXPECT_TRUE(walk.frames_whole);
  const std::vector<std::string> errors = test::check_info_tag(stream);
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (const size_t offset : walk.frame_offsets) {
    test::FrameHeader h;
    EXPECT_TRUE(test::parse_frame_header(stream.data() + offset, h));
    c.indices.insert(h.bitrate_index);
  }
  c.bytes = stream.size();
  c.frames = walk.frame_offsets.size();
  return c;
}

TEST(VbrCommandLine, LevelsWriteTaggedVariableStreams) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), quiet_then_loud());
  size_t previous = 0;
  for (const std::string level : {"--vbr=9", "--vbr", "--vbr=0.5"}) {
    const RunResult r = run_velqa({level, "--quiet", "in.wav", "out.mp3"}, {dir.path()});
    ASSERT_EQ(r.exit_code, 0) << level << r.err;
    EXPECT_EQ(r.err, "") << level;
    const Coded c = coded(bytes_of(dir.file("out.mp3")));
    EXPECT_EQ(c.tag.name, "Xing") << level;
    EXPECT_GE(c.indices.size(), 3u) << level;
    EXPECT_GT(c.bytes, previous) << level << ": a lower level codes more";
    previous = c.bytes;
  }
}

TEST(VbrCommandLine, AnAverageBitrateMeetsItsMean) {
  ScratchDir dir;
  std::vector<int16_t> pcm;
  // Ten seconds of steady noise under a tone.
  uint32_t seed = 9u;
  for (size_t i = 0; i < 10 * 44100; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const auto v = static_cast<int16_t>((static_cast<int32_t>(seed >> 16) - 32768) / 16 +
                                        4000 * std::sin(2 * M_PI * 440.0 * i / 44100));
    pcm.push_back(v);
    pcm.push_back(v);
  }
  test::write_file(dir.file("in.wav"), test::make_wav(pcm, 2, 44100));
  const RunResult r = run_velqa({"--abr", "128", "--quiet", "in.wav", "out.mp3"}, {dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Coded c = coded(bytes_of(dir.file("out.mp3")));
  const double kbps =
      static_cast<double>(c.bytes) * 8 / (static_cast<double>(c.frames) * 1152 / 44100) / 1000;
  EXPECT_NEAR(kbps, 128, 0.02 * 128);
}

}  // namespace
}  // namespace velqa::cli_test
