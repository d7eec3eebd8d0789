// The ID3 writer on its own: the ID3v2.3 layout (sizes, encodings, UTF-16
// with surrogate pairs, bytes that are not UTF-8 passed as they are), the
// iTunSMPB text, the ID3v1.1 layout, and the genre names against ffprobe's
// reading of every ID3v1 genre number.
#include "frontend/id3_tags.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/external_tools.h"
#include "support/mpeg_decode.h"

namespace velqa::frontend {
namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// The frames of an ID3v2.3 tag by id (bodies), checking the sizes add up.
std::vector<std::pair<std::string, std::vector<uint8_t>>> frames_of(
    const std::vector<uint8_t>& tag) {
  EXPECT_GE(tag.size(), 10u);
  EXPECT_EQ(std::string(tag.begin(), tag.begin() + 5), std::string("ID3\x03\x00", 5));
  size_t size = 0;
  for (int i = 6; i < 10; ++i) {
    EXPECT_LT(tag[static_cast<size_t>(i)], 0x80);
    size = (size << 7) | tag[static_cast<size_t>(i)];
  }
  EXPECT_EQ(size + 10, tag.size());
  std::vector<std::pair<std::string, std::vector<uint8_t>>> frames;
  for (size_t at = 10; at + 10 <= tag.size();) {
    const size_t n = be32(tag, at + 4);
    frames.emplace_back(
        std::string(tag.begin() + static_cast<long>(at), tag.begin() + static_cast<long>(at) + 4),
        std::vector<uint8_t>(tag.begin() + static_cast<long>(at) + 10,
                             tag.begin() + static_cast<long>(at + 10 + n)));
    at += 10 + n;
    EXPECT_LE(at, tag.size());
  }
  return frames;
}

TEST(Id3Tags, TextFramesAndTheirEncodings) {
  TextTags t;
  t.title = "A\xF0\x9F\x8E\xB5";  // "A" and U+1F3B5: a surrogate pair in UTF-16
  t.artist = "plain";
  t.album = "caf\xE9";  // not UTF-8: passed on as ISO-8859-1 bytes
  t.genre = "0";
  const auto frames = frames_of(render_id3v2(t, nullptr));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].first, "TIT2");
  EXPECT_EQ(frames[0].second,
            (std::vector<uint8_t>{1, 0xFF, 0xFE, 'A', 0, 0x3C, 0xD8, 0xB5, 0xDF}));
  EXPECT_EQ(frames[1].first, "TPE1");
  EXPECT_EQ(frames[1].second, (std::vector<uint8_t>{0, 'p', 'l', 'a', 'i', 'n'}));
  EXPECT_EQ(frames[2].second, (std::vector<uint8_t>{0, 'c', 'a', 'f', 0xE9}));
  EXPECT_EQ(frames[3].first, "TCON");
  EXPECT_EQ(frames[3].second, (std::vector<uint8_t>{0, 'B', 'l', 'u', 'e', 's'}));
  EXPECT_TRUE(render_id3v2(TextTags{}, nullptr).empty());
}

TEST(Id3Tags, TheGaplessCommentKeepsItsLength) {
  GaplessInfo g;
  g.leading = 1057;
  g.trailing = 800;
  g.music_samples = 44100;
  EXPECT_EQ(gapless_comment(g),
            " 00000000 00000421 00000320 000000000000AC44 00000000 00000000 00000000 00000000 "
            "00000000 00000000 00000000 00000000");
  GaplessInfo unknown;
  unknown.leading = 1057;
  unknown.trailing = -1;
  unknown.music_samples = -1;
  TextTags t;
  t.comment = "Grüße";
  const std::vector<uint8_t> a = render_id3v2(t, &g);
  const std::vector<uint8_t> b = render_id3v2(t, &unknown);
  EXPECT_EQ(a.size(), b.size());
  const auto frames = frames_of(a);
  ASSERT_EQ(frames.size(), 2u);
  // COMM: encoding, "eng", the description and its zero, the text.
  EXPECT_EQ(frames[0].first, "COMM");
  EXPECT_EQ(frames[0].second,
            (std::vector<uint8_t>{1,   'e', 'n', 'g', 0xFF, 0xFE, 0,    0, 0xFF, 0xFE,
                                  'G', 0,   'r', 0,   0xFC, 0,    0xDF, 0, 'e',  0}));
  const std::vector<uint8_t>& smpb = frames[1].second;
  EXPECT_EQ(std::string(smpb.begin(), smpb.begin() + 13), std::string("\0engiTunSMPB\0", 13));
}

TEST(Id3Tags, TheId3v1Layout) {
  TextTags t;
  t.title = "T";
  t.artist = "\xC3\x84\xE4\xB8\x96";  // Ä and a character ISO-8859-1 lacks
  t.year = "1999";
  t.comment = std::string(40, 'c');
  t.track = "12/20";
  t.genre = "rock";
  const std::vector<uint8_t> v1 = render_id3v1(t);
  ASSERT_EQ(v1.size(), 128u);
  EXPECT_EQ(std::string(v1.begin(), v1.begin() + 4), "TAGT");
  EXPECT_EQ(v1[4], 0);
  EXPECT_EQ(v1[33], 0xC4);
  EXPECT_EQ(v1[34], '?');
  EXPECT_EQ(std::string(v1.begin() + 93, v1.begin() + 97), "1999");
  EXPECT_EQ(std::string(v1.begin() + 97, v1.begin() + 125), std::string(28, 'c'));
  EXPECT_EQ(v1[125], 0);
  EXPECT_EQ(v1[126], 12);
  EXPECT_EQ(v1[127], 17);
  t.genre = "no such genre";
  EXPECT_EQ(render_id3v1(t)[127], 255);
}

// ffprobe names every ID3v1 genre number as the table does.
TEST(Id3Tags, GenreNamesAsFfprobeReadsThem) {
  if (!test::tool_present("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  // A few frames of silence to hang the tags on.
  EncodeConfig c;
  c.bitrate = 64;
  Encoder enc;
  const int32_t need = encoder_init(enc, c, 0, 0, 0);
  ASSERT_GT(need, 0);
  std::vector<uint8_t> stream, out(FRAME_OUTPUT_ROOM);
  for (uint32_t n; (n = encoder_flush(enc, std::vector<uint8_t>(1000, 0), out)) > 0;)
    stream.insert(stream.end(), out.begin(), out.begin() + n);
  std::string script;
  std::vector<std::unique_ptr<test::ScratchFile>> files;
  for (int g = 0; g < 126; ++g) {
    TextTags t;
    t.genre = std::to_string(g);
    std::vector<uint8_t> file = stream;
    const std::vector<uint8_t> v1 = render_id3v1(t);
    file.insert(file.end(), v1.begin(), v1.end());
    files.push_back(std::make_unique<test::ScratchFile>("genre", file));
    script += "ffprobe -v error -show_entries format_tags=genre -of default=nw=1:nk=1 '" +
              files.back()->path() + "'; ";
  }
  const test::ToolOutput r = test::run_tool(script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string names(r.out.begin(), r.out.end());
  for (int g = 0; g < 126; ++g) {
    const size_t end = names.find('\n');
    ASSERT_NE(end, std::string::npos) << g;
    EXPECT_EQ(names.substr(0, end), id3v1_genre_name(g)) << g;
    EXPECT_EQ(id3v1_genre_number(names.substr(0, end)), g);
    names.erase(0, end + 1);
  }
}

}  // namespace
}  // namespace velqa::frontend
