// Tags and protection from the conventional command line: every ID3 field
// read back by ffprobe (non-ASCII text as UTF-16), the ID3v1 tag, the
// gapless data (the Info tag frame and the iTunSMPB comment) finished on a
// file, as known ahead on a pipe, and libmpg123 decoding the input's exact
// length; the audio frames behind the tags the untagged stream's; --crc
// streams read silently by ffmpeg's CRC check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "support/external_tools.h"
#include "support/info_tag_reader.h"

namespace velqa::cli_test {
namespace {

constexpr size_t INPUT_FRAMES = 44100 + 333;

std::vector<uint8_t> stereo_wav() {
  return test::make_wav(test::sine(440, 8000, 44100, INPUT_FRAMES, 2), 2, 44100);
}

// ffprobe's format tags of a file, by name.
std::map<std::string, std::string> probe_tags(const std::string& path) {
  const test::ToolOutput r =
      test::run_tool("ffprobe -v error -show_entries format_tags -of default=nw=1 '" + path + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> tags;
  std::istringstream lines(std::string(r.out.begin(), r.out.end()));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (line.rfind("TAG:", 0) == 0 && eq != std::string::npos)
      tags[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  return tags;
}

// The iTunSMPB text for the stream's counts.
std::string gapless_text(int leading, int trailing, size_t samples) {
  char text[64];
  std::snprintf(text, sizeof text, " 00000000 %08X %08X %016zX", leading, trailing, samples);
  std::string out = text;
  for (int i = 0; i < 8; ++i) out += " 00000000";
  return out;
}

class TagsCli : public ::testing::Test {
 protected:
  void SetUp() override { test::write_file(dir_.file("in.wav"), stereo_wav()); }
  std::vector<uint8_t> encode(std::vector<std::string> args, const std::string& output) {
    args.push_back("in.wav");
    args.push_back(output);
    const RunResult r = run_velqa(args, {dir_.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return bytes_of(dir_.file(output));
  }
  ScratchDir dir_;
};

TEST_F(TagsCli, EveryFieldReadsBack) {
  if (!test::tool_present("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  const std::vector<uint8_t> file =
      encode({"--title", "Grüße, 世界 🎵", "--artist", "Ärtist", "--album", "The Album", "--year",
              "1997", "--track", "3/12", "--genre", "Jazz", "--comment", "ça va"},
             "t.mp3");
  const std::map<std::string, std::string> tags = probe_tags(dir_.file("t.mp3"));
  EXPECT_EQ(tags.at("title"), "Grüße, 世界 🎵");
  EXPECT_EQ(tags.at("artist"), "Ärtist");
  EXPECT_EQ(tags.at("album"), "The Album");
  EXPECT_EQ(tags.at("date"), "1997");
  EXPECT_EQ(tags.at("track"), "3/12");
  EXPECT_EQ(tags.at("genre"), "Jazz");
  EXPECT_EQ(tags.at("comment"), "ça va");
  ASSERT_TRUE(tags.count("iTunSMPB"));
  // The non-ASCII title as UTF-16 with a byte-order mark, the ASCII album
  // as ISO-8859-1 (the encoding byte behind the frame header).
  const std::string bytes(file.begin(), file.begin() + static_cast<long>(test::id3v2_length(file)));
  ASSERT_NE(bytes.find("TIT2"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.find("TIT2") + 10, 3), std::string("\x01\xFF\xFE", 3));
  EXPECT_EQ(bytes.substr(bytes.find("TALB") + 10, 2), std::string("\0T", 2));
  EXPECT_EQ(bytes.substr(0, 4), std::string("ID3\x03", 4));
}

TEST_F(TagsCli, AGenreNumberIsItsName) {
  if (!test::tool_present("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  encode({"--genre", "17"}, "g.mp3");
  EXPECT_EQ(probe_tags(dir_.file("g.mp3")).at("genre"), "Rock");
}

// The ID3v1 tag at the end: ISO-8859-1, fields cut to 30 characters, the
// genre by number; read by ffprobe from the file without its ID3v2 tag.
TEST_F(TagsCli, TheId3v1TagAtTheEnd) {
  if (!test::tool_present("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  const std::vector<uint8_t> file =
      encode({"--id3v1", "--title", "A title longer than thirty characters", "--artist", "Ärtist",
              "--album", "世界", "--year", "2001", "--track", "7", "--genre", "Ska"},
             "v1.mp3");
  ASSERT_GE(file.size(), 128u);
  const std::vector<uint8_t> tail(file.end() - 128, file.end());
  EXPECT_EQ(std::string(tail.begin(), tail.begin() + 3), "TAG");
  EXPECT_EQ(tail[126], 7);    // ID3v1.1 track
  EXPECT_EQ(tail[127], 21);   // Ska
  EXPECT_EQ(tail[33], 0xC4);  // the artist's Ä in ISO-8859-1
  EXPECT_EQ(std::string(tail.begin() + 63, tail.begin() + 66), std::string("??\0", 3));
  std::vector<uint8_t> v1_only(file.begin() + static_cast<long>(test::id3v2_length(file)),
                               file.end());
  test::write_file(dir_.file("v1only.mp3"), v1_only);
  const std::map<std::string, std::string> tags = probe_tags(dir_.file("v1only.mp3"));
  // (ffprobe passes ID3v1 bytes on as they are, ISO-8859-1 or not.)
  EXPECT_EQ(tags.at("title"), "A title longer than thirty cha");
  EXPECT_EQ(tags.at("date"), "2001");
  EXPECT_EQ(tags.at("track"), "7");
  EXPECT_EQ(tags.at("genre"), "Ska");
  // The audio still decodes to its length.
  const test::DecodedStream d = test::decode_mpeg(test::without_id3(file));
  ASSERT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.samples_per_channel(), INPUT_FRAMES);
}

// On a file the tag frame and the iTunSMPB comment are finished at the end:
// the counts match the frames (the music CRC included), libmpg123 decodes
// the input's exact length, and the audio frames are the untagged stream's.
TEST_F(TagsCli, AFileGetsTheFinishedTags) {
  const std::vector<uint8_t> tagged = encode({"--title", "x"}, "tagged.mp3");
  const std::vector<uint8_t> untagged = encode({"--no-tag"}, "untagged.mp3");
  EXPECT_EQ(test::id3v2_length(untagged), 0u);
  const std::vector<uint8_t> stream = test::without_id3(tagged);
  for (const std::string& line : test::check_info_tag(stream)) ADD_FAILURE() << line;
  const test::InfoTag tag = test::read_info_tag(stream);
  ASSERT_TRUE(tag.found);
  EXPECT_EQ(std::vector<uint8_t>(stream.begin() + static_cast<long>(tag.frame_bytes), stream.end()),
            untagged);
  const test::DecodedStream d = test::decode_mpeg(tagged);
  ASSERT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.samples_per_channel(), INPUT_FRAMES);
  EXPECT_EQ(tag.delay, 528);
  if (test::tool_present("ffprobe")) {
    EXPECT_EQ(probe_tags(dir_.file("tagged.mp3")).at("iTunSMPB"),
              gapless_text(tag.delay + 529, tag.padding - 529, INPUT_FRAMES));
  }
  // --reference --tag: the reference coder's stream behind the same kind of tag.
  const std::vector<uint8_t> reference = encode({"--reference", "--tag"}, "ref.mp3");
  const std::vector<uint8_t> ref_stream = test::without_id3(reference);
  for (const std::string& line : test::check_info_tag(ref_stream)) ADD_FAILURE() << line;
  const test::DecodedStream r = test::decode_mpeg(reference);
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(r.samples_per_channel(), INPUT_FRAMES);
  // The classic command line's stream behind it.
  run_velqa({"in.wav", "classic.mp3", "-B64"}, {dir_.path()});
  const test::InfoTag ref_tag = test::read_info_tag(ref_stream);
  EXPECT_EQ(std::vector<uint8_t>(ref_stream.begin() + static_cast<long>(ref_tag.frame_bytes),
                                 ref_stream.end()),
            bytes_of(dir_.file("classic.mp3")));
}

// Standard output that is a pipe: the tags as known from the WAV header,
// the same counts the file gets (only the music CRC and the tag's CRC are
// left at 0), and libmpg123 decodes the exact length.
TEST_F(TagsCli, APipeGetsTheTagsAsKnownAhead) {
  const std::vector<uint8_t> file = encode({"--quality"}, "file.mp3");
  const RunResult piped = run_velqa({"--quality", "in.wav", "-"}, {dir_.path()});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  const std::vector<uint8_t> pipe_bytes(piped.out.begin(), piped.out.end());
  ASSERT_EQ(pipe_bytes.size(), file.size());
  const test::InfoTag from_pipe = test::read_info_tag(test::without_id3(pipe_bytes));
  const test::InfoTag from_file = test::read_info_tag(test::without_id3(file));
  ASSERT_TRUE(from_pipe.found);
  EXPECT_EQ(from_pipe.frames, from_file.frames);
  EXPECT_EQ(from_pipe.bytes, from_file.bytes);
  EXPECT_EQ(from_pipe.toc, from_file.toc);
  EXPECT_EQ(from_pipe.delay, from_file.delay);
  EXPECT_EQ(from_pipe.padding, from_file.padding);
  EXPECT_EQ(from_pipe.music_crc, 0);
  EXPECT_TRUE(from_pipe.tag_crc_ok);
  // The ID3v2 tag is the same: its gapless data were right from the start.
  const size_t id3 = test::id3v2_length(file);
  EXPECT_EQ(std::vector<uint8_t>(pipe_bytes.begin(), pipe_bytes.begin() + static_cast<long>(id3)),
            std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(id3)));
  const test::DecodedStream d = test::decode_mpeg(pipe_bytes);
  ASSERT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.samples_per_channel(), INPUT_FRAMES);
}

// Standard output appended to (>>): nothing already in the file is written
// over; the stream behind it carries the tags as known ahead.
TEST_F(TagsCli, AnAppendedOutputKeepsWhatWasThere) {
  test::write_file(dir_.file("log.mp3"), {'o', 'l', 'd'});
  RunOptions shell{dir_.path()};
  shell.program = "/bin/sh";
  const RunResult r =
      run_velqa({"-c", velqa_shell_command() + " --quality in.wav - >> log.mp3"}, shell);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<uint8_t> bytes = bytes_of(dir_.file("log.mp3"));
  ASSERT_GT(bytes.size(), 3u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "old");
  const std::vector<uint8_t> rest(bytes.begin() + 3, bytes.end());
  const test::DecodedStream d = test::decode_mpeg(rest);
  ASSERT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.samples_per_channel(), INPUT_FRAMES);
}

// --crc from the command line: every frame protected, and ffmpeg's CRC
// check reads the stream, its tag frame included, without a message.
TEST_F(TagsCli, CrcStreamsPassTheCheck) {
  for (const std::string layer : {"3", "2"}) {
    SCOPED_TRACE("Layer " + layer);
    const std::vector<uint8_t> file = encode({"--crc", "--layer", layer}, "crc.mp" + layer);
    const std::vector<uint8_t> stream = test::without_id3(file);
    test::FrameHeader h;
    ASSERT_TRUE(test::parse_frame_header(stream.data(), h));
    EXPECT_EQ(h.protection_bit, 0);
    const test::DecodedStream d = test::decode_mpeg(file);
    ASSERT_TRUE(d.ok) << d.log;
    if (layer == "3") {
      EXPECT_EQ(d.samples_per_channel(), INPUT_FRAMES);
    }
    if (!test::tool_present("ffmpeg")) continue;
    const test::ToolOutput check = test::run_tool("ffmpeg -v error -err_detect crccheck -i '" +
                                                  dir_.file("crc.mp" + layer) + "' -f null -");
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_EQ(check.err, "");
  }
}

}  // namespace
}  // namespace velqa::cli_test
