// Free format: a total bitrate outside the Layer's list gives a free-format
// stream (bitrate index 0) and one note on standard error naming the
// nearest standard bitrates that a -B value really gives (after the Layer's
// minimum), and running the command with that -B value gives a standard
// stream without a note; standard bitrates give no note.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace velqa::cli_test {
namespace {

struct Input {
  const char* name;
  int rate;
  int channels;
};
constexpr Input STEREO_44100 = {"s44.wav", 44100, 2};
constexpr Input STEREO_22050 = {"s22.wav", 22050, 2};
constexpr Input MONO_22050 = {"m22.wav", 22050, 1};
constexpr Input MONO_48000 = {"m48.wav", 48000, 1};

struct Outcome {
  int exit_code = -1;
  std::string err;
  std::string out;
  test::FrameHeader header;
  bool header_ok = false;
};

Outcome run(const ScratchDir& dir, const Input& in, const std::vector<std::string>& options) {
  std::vector<std::string> args = {in.name, "out.mp3"};
  args.insert(args.end(), options.begin(), options.end());
  const RunResult r = run_velqa(args, {dir.path()});
  Outcome o;
  o.exit_code = r.exit_code;
  o.err = r.err;
  o.out = r.out;
  const std::vector<uint8_t> stream = bytes_of(dir.file("out.mp3"));
  o.header_ok = stream.size() >= 4 && test::parse_frame_header(stream.data(), o.header);
  return o;
}

// The advice in a note: each "T kbit/s (-BR)" as {T, R}.
std::vector<std::pair<int, int>> advised_bitrates(const std::string& note) {
  std::vector<std::pair<int, int>> found;
  const std::string mark = " kbit/s (-B";
  for (size_t at = note.find(mark); at != std::string::npos; at = note.find(mark, at + 1)) {
    size_t start = at;
    while (start > 0 && note[start - 1] >= '0' && note[start - 1] <= '9') --start;
    found.emplace_back(std::atoi(note.c_str() + start), std::atoi(note.c_str() + at + mark.size()));
  }
  return found;
}

std::string describe(const Input& in, const std::vector<std::string>& options) {
  std::string text = in.name;
  for (const std::string& o : options) text += " " + o;
  return text;
}

TEST(FreeFormatNote, NamedOnStandardErrorExactlyWhenTheStreamIsFreeFormat) {
  struct Case {
    Input input;
    std::vector<std::string> options;
    std::string note;  // empty: no note
  };
  const std::string head = "velqa: note: ";
  const std::string tail =
      " kbit/s is not a standard bitrate, so the stream is free format, which many players "
      "cannot read (ffmpeg and tools built on it read none);";
  const Case cases[] = {
      {STEREO_44100, {}, ""},
      {STEREO_44100, {"-B64"}, ""},
      {STEREO_44100, {"-L2", "-B96"}, ""},
      {STEREO_44100,
       {"-B100"},
       head + "200" + tail +
           " nearest standard bitrates: 192 kbit/s (-B96) and 224 kbit/s (-B112)\n"},
      {STEREO_44100,
       {"-M3", "-B100"},
       head + "100" + tail +
           " nearest standard bitrates: 96 kbit/s (-B96) and 112 kbit/s (-B112)\n"},
      {STEREO_44100,
       {"-L1", "-B90"},
       head + "180" + tail +
           " nearest standard bitrates: 160 kbit/s (-B80) and 192 kbit/s (-B96)\n"},
      // Layer II stereo may not use 32..56 and 80 kbit/s: 48 has one neighbour.
      {STEREO_44100,
       {"-L2", "-B24"},
       head + "48" + tail + " nearest standard bitrate: 64 kbit/s (-B32)\n"},
      // Layer III raises the per-channel bitrate to its minimum for the
      // rate: at 22.05 kHz -B8 becomes 12, and 8 kbit/s is out of reach.
      {MONO_22050, {"-B8"}, head + "12" + tail + " nearest standard bitrate: 16 kbit/s (-B16)\n"},
      {STEREO_22050,
       {"-M3", "-B8"},
       head + "12" + tail + " nearest standard bitrate: 16 kbit/s (-B16)\n"},
      // At 48 kHz mono -B16 becomes 24; nothing standard lies below 32.
      {MONO_48000, {"-B16"}, head + "24" + tail + " nearest standard bitrate: 32 kbit/s (-B32)\n"},
      {MONO_48000, {"-B23"}, head + "24" + tail + " nearest standard bitrate: 32 kbit/s (-B32)\n"},
      // Raised onto a standard total: 48 and 64 kbit/s, no note.
      {STEREO_44100, {"-B16"}, ""},
      {STEREO_44100, {"-L1", "-B16"}, ""},
  };
  ScratchDir dir;
  for (const Input& in : {STEREO_44100, STEREO_22050, MONO_22050, MONO_48000}) {
    test::write_file(dir.file(in.name),
                     test::make_wav(test::sine(440, 8000, in.rate, 10 * 1152, in.channels),
                                    in.channels, in.rate));
  }
  for (const Case& c : cases) {
    const std::string name = describe(c.input, c.options);
    const Outcome o = run(dir, c.input, c.options);
    ASSERT_EQ(o.exit_code, 0) << name << o.out;
    EXPECT_EQ(o.err, c.note) << name;
    EXPECT_EQ(o.out.find("note"), std::string::npos) << name;
    ASSERT_TRUE(o.header_ok) << name;
    EXPECT_EQ(o.header.bitrate_index == 0, !c.note.empty()) << name;

    // Each -B value the note names, in place of the given one, gives a
    // standard stream of the named total, and no note.
    int followed = 0;
    for (const auto& [total, request] : advised_bitrates(c.note)) {
      std::vector<std::string> options;
      for (const std::string& option : c.options) {
        if (option.rfind("-B", 0) != 0) options.push_back(option);
      }
      options.push_back("-B" + std::to_string(request));
      const std::string advised = describe(c.input, options);
      const Outcome f = run(dir, c.input, options);
      ASSERT_EQ(f.exit_code, 0) << advised;
      EXPECT_EQ(f.err, "") << advised;
      ASSERT_TRUE(f.header_ok) << advised;
      EXPECT_NE(f.header.bitrate_index, 0) << advised;
      EXPECT_EQ(test::header_kbps(f.header), total) << advised;
      ++followed;
    }
    EXPECT_EQ(followed > 0, !c.note.empty()) << name;
  }
}

}  // namespace
}  // namespace velqa::cli_test
