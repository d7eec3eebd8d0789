// Free format: a total bitrate outside the Layer's list gives a free-format
// stream (bitrate index 0) and one note on standard error naming the
// nearest standard bitrates; standard bitrates give no note.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"

namespace velqa::cli_test {
namespace {

TEST(FreeFormatNote, NamedOnStandardErrorExactlyWhenTheStreamIsFreeFormat) {
  struct Case {
    std::vector<std::string> options;
    std::string note;  // empty: no note
  };
  const std::string head = "velqa: note: ";
  const std::string tail =
      " kbit/s is not a standard bitrate, so the stream is free format, which many players "
      "cannot read (ffmpeg and tools built on it read none);";
  const Case cases[] = {
      {{}, ""},
      {{"-B64"}, ""},
      {{"-L2", "-B96"}, ""},
      {{"-B100"},
       head + "200" + tail +
           " nearest standard bitrates: 192 kbit/s (-B96) and 224 kbit/s (-B112)\n"},
      {{"-M3", "-B100"},
       head + "100" + tail +
           " nearest standard bitrates: 96 kbit/s (-B96) and 112 kbit/s (-B112)\n"},
      {{"-L1", "-B90"},
       head + "180" + tail +
           " nearest standard bitrates: 160 kbit/s (-B80) and 192 kbit/s (-B96)\n"},
      // Layer II stereo may not use 32..56 and 80 kbit/s: 48 has one neighbour.
      {{"-L2", "-B24"}, head + "48" + tail + " nearest standard bitrate: 64 kbit/s (-B32)\n"},
  };
  ScratchDir dir;
  test::write_file(dir.file("in.wav"),
                   test::make_wav(test::sine(440, 8000, 44100, 10 * 1152, 2), 2, 44100));
  for (const Case& c : cases) {
    std::vector<std::string> args = {"in.wav", "out.mp3"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string name =
        args.size() > 2 ? args[2] + (args.size() > 3 ? " " + args[3] : "") : "defaults";
    const RunResult r = run_velqa(args, {dir.path()});
    ASSERT_EQ(r.exit_code, 0) << name << r.out;
    EXPECT_EQ(r.err, c.note) << name;
    EXPECT_EQ(r.out.find("note"), std::string::npos) << name;
    const std::vector<uint8_t> stream = bytes_of(dir.file("out.mp3"));
    test::FrameHeader h;
    ASSERT_TRUE(stream.size() >= 4 && test::parse_frame_header(stream.data(), h)) << name;
    EXPECT_EQ(h.bitrate_index == 0, !c.note.empty()) << name;
  }
}

}  // namespace
}  // namespace velqa::cli_test
