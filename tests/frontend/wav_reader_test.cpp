/*
 * Checks the header reader on byte blocks in memory through parse_wav_header, and on files, a
 * directory and a pipe through read_wav_header. The parser returns the offset of the first PCM
 * byte, or 0 when the input is not recognised; read_wav_header returns 1 or 0 and puts the offset
 * into the layout. A file is left positioned at the PCM start. A pipe cannot seek back, so the PCM
 * bytes taken along with its header are handed over in read_ahead.
 */
#include "frontend/wav_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "support/mpeg_decode.h"
#include "wav_fixtures.h"

namespace velqa::frontend {
namespace {

using namespace fixtures;

// Rows without a usable data header leave the last two members at their defaults; the length is
// compared just when a data chunk is expected.
struct ParseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int32_t pcm_start;  // 0: not recognised
  WavInfo info;       // checked when recognised
  bool data_found = false;
  uint32_t data_length = 0;
};

// A chunk of odd declared length `length` whose body is followed by the pad
// byte `pad`.
Chunk padded_chunk(const char* id, uint32_t length, uint8_t pad = 0) {
  // The body is one byte longer than the declared length: for 5, the header says 5 and 6 bytes
  // follow.
  std::vector<uint8_t> body(length, 'm');
  body.push_back(pad);
  return {id, body, length};
}

// The minimum keeps resize from growing a short block with zero bytes.
std::vector<uint8_t> first(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(std::min(n, bytes.size()));
  return bytes;
}

// The offsets add up from 12 bytes of RIFF header, 24 of a plain format chunk and 8 of the data
// header, 44 in all. A LIST of 26 bytes adds 34 and gives 78. A LIST of 5 adds 13 without its pad
// byte (57) and 14 with it (58), and both forms must be accepted.
TEST(ParseWavHeader, TableOfFixtures) {
  // When a format chunk is found but no data header, the start falls back to the end of the block:
  // 256 for the block cut there, 40 for the one cut inside the data header. Without a whole format
  // chunk the result is 0. In the last row, 0xFFFFFFF0 added to offset 20 in 32 bits would wrap to
  // 4, so the step over a chunk must not be computed that way. Formats other than tag 1 are still
  // recognised, but with a type other than 0.
  const std::vector<ParseCase> cases = {
      {"canonical 44-byte header",
       riff({fmt16(), data_chunk(100)}),
       44,
       {2, 16, 44100, 0},
       true,
       100},
      {"mono 8-bit", riff({fmt16(1, 8000, 8), data_chunk(10)}), 44, {1, 8, 8000, 0}, true, 10},
      {"extended format chunk of 18",
       riff({{"fmt ", format_body(1, 2, 48000, 4, 16, 2)}, data_chunk(8)}),
       46,
       {2, 16, 48000, 0},
       true,
       8},
      {"extended format chunk of 40",
       riff({{"fmt ", format_body(1, 1, 22050, 2, 16, 24)}, data_chunk(8)}),
       68,
       {1, 16, 22050, 0},
       true,
       8},
      {"LIST before the format chunk",
       riff({list_chunk(26), fmt16(), data_chunk(8)}),
       78,
       {2, 16, 44100, 0},
       true,
       8},
      {"LIST between format and data",
       riff({fmt16(), list_chunk(30), data_chunk(8)}),
       82,
       {2, 16, 44100, 0},
       true,
       8},
      {"LIST after the data chunk",
       riff({fmt16(), data_chunk(16), list_chunk(20)}),
       44,
       {2, 16, 44100, 0},
       true,
       16},
      {"odd chunk length stepped without a pad byte",
       riff({{"junk", {1, 2, 3}}, fmt16(), data_chunk(4)}),
       55,
       {2, 16, 44100, 0},
       true,
       4},
      // An odd body is followed by a pad byte; the chunk behind starts after it.
      {"odd LIST with its pad byte before the data",
       riff({fmt16(), padded_chunk("LIST", 5), data_chunk(8)}),
       58,
       {2, 16, 44100, 0},
       true,
       8},
      {"odd LIST with its pad byte before the format chunk",
       riff({padded_chunk("LIST", 7), fmt16(), data_chunk(8)}),
       60,
       {2, 16, 44100, 0},
       true,
       8},
      {"printable pad byte",
       riff({fmt16(), padded_chunk("LIST", 5, 'x'), data_chunk(8)}),
       58,
       {2, 16, 44100, 0},
       true,
       8},
      {"odd LIST without its pad byte before the data",
       riff({fmt16(), {"LIST", std::vector<uint8_t>(5, 'm')}, data_chunk(8)}),
       57,
       {2, 16, 44100, 0},
       true,
       8},
      // The bits field decides 8 or 16 bits when the block align disagrees.
      {"16-bit stereo with block align 2",
       riff({{"fmt ", format_body(1, 2, 44100, 2, 16)}, data_chunk(8)}),
       44,
       {2, 16, 44100, 0},
       true,
       8},
      {"16-bit mono with block align 1",
       riff({{"fmt ", format_body(1, 1, 22050, 1, 16)}, data_chunk(8)}),
       44,
       {1, 16, 22050, 0},
       true,
       8},
      {"8-bit stereo with block align 4",
       riff({{"fmt ", format_body(1, 2, 8000, 4, 8)}, data_chunk(8)}),
       44,
       {2, 8, 8000, 0},
       true,
       8},
      {"data header beyond the first 256 bytes, whole block",
       riff({fmt16(), list_chunk(300), data_chunk(8)}),
       352,
       {2, 16, 44100, 0},
       true,
       8},
      {"data header beyond the first 256 bytes, 256-byte block",
       first(riff({fmt16(), list_chunk(300), data_chunk(8)}), 256),
       256,
       {2, 16, 44100, 0}},
      {"data header cut by the block end",
       first(riff({fmt16(), data_chunk(8)}), 40),
       40,
       {2, 16, 44100, 0}},
      {"no data chunk", riff({fmt16(), list_chunk(4)}), 48, {2, 16, 44100, 0}},
      {"format chunk declaring 14 bytes",
       riff({{"fmt ", format_body(1, 2, 32000, 4, 16), 14}, data_chunk(8)}),
       52,
       {2, 16, 32000, 0}},
      {"block align 3 mono",
       riff({{"fmt ", format_body(1, 1, 44100, 3, 24)}, data_chunk(6)}),
       44,
       {1, 24, 44100, 0},
       true,
       6},
      {"four channels",
       riff({{"fmt ", format_body(1, 4, 44100, 8, 16)}, data_chunk(8)}),
       44,
       {4, 16, 44100, 0},
       true,
       8},
      {"zero channels",
       riff({{"fmt ", format_body(1, 0, 44100, 4, 16)}, data_chunk(8)}),
       44,
       {0, 0, 44100, 0},
       true,
       8},
      {"extensible tag 0xFFFE wrapping PCM",
       riff({{"fmt ", format_body(0xFFFE, 2, 44100, 4, 16, 24)}, data_chunk(8)}),
       68,
       {2, 16, 44100, 1},
       true,
       8},
      {"tag 7",
       riff({{"fmt ", format_body(7, 1, 8000, 1, 8)}, data_chunk(8)}),
       44,
       {1, 8, 8000, 10},
       true,
       8},
      {"float tag 3",
       riff({{"fmt ", format_body(3, 2, 44100, 8, 32)}, data_chunk(8)}),
       44,
       {2, 32, 44100, 1},
       true,
       8},
      {"data length 0", riff({fmt16(), data_chunk(8, 0)}), 44, {2, 16, 44100, 0}, true, 0},
      {"data length 0xFFFFFFFF",
       riff({fmt16(), data_chunk(8, 0xFFFFFFFFu)}),
       44,
       {2, 16, 44100, 0},
       true,
       0xFFFFFFFFu},
      {"3-byte file", {'R', 'I', 'F'}, 0, {}},
      {"RIFF and length only", first(riff({fmt16()}), 8), 0, {}},
      {"RIFF without a whole WAVE", first(riff({fmt16()}), 11), 0, {}},
      {"not RIFF", riff({fmt16(), data_chunk(8)}, "RIFX"), 0, {}},
      {"not WAVE", riff({fmt16(), data_chunk(8)}, "RIFF", "AVI "), 0, {}},
      {"no format chunk", riff({list_chunk(40), data_chunk(8)}), 0, {}},
      {"format body cut short", first(riff({fmt16(), data_chunk(8)}), 35), 0, {}},
      {"huge chunk length before the format chunk",
       riff({{"LIST", std::vector<uint8_t>(8), 0xFFFFFFF0u}, fmt16(), data_chunk(8)}),
       0,
       {}},
  };
  for (const ParseCase& c : cases) {
    // No row expects -9, so a field the parser leaves unset fails the comparison.
    WavInfo info{-9, -9, -9, -9};
    // Starts as found, so the parser has to clear it when there is no data chunk.
    WavDataChunk data{true, 12345};
    const int32_t got = parse_wav_header(c.bytes, info, &data);
    EXPECT_EQ(got, c.pcm_start) << c.name;
    // After a failure just the return value is checked, not what the outputs hold.
    if (c.pcm_start == 0) continue;
    EXPECT_EQ(info.channels, c.info.channels) << c.name;
    EXPECT_EQ(info.bits, c.info.bits) << c.name;
    EXPECT_EQ(info.rate, c.info.rate) << c.name;
    EXPECT_EQ(info.type, c.info.type) << c.name;
    EXPECT_EQ(data.found, c.data_found) << c.name;
    if (c.data_found) {
      EXPECT_EQ(data.length, c.data_length) << c.name;
    }
  }
}

// A caller that needs just the format may leave out the data chunk pointer and gets the same
// offset.
TEST(ParseWavHeader, DataChunkOutputIsOptional) {
  WavInfo info;
  EXPECT_EQ(parse_wav_header(riff({fmt16(), data_chunk(4)}), info), 44);
}

// A file in a fresh temporary directory, removed with it.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp puts the final name in place of the X's.
    char name[] = "/tmp/velqa_wav_XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What one header read left behind, kept for checking after the file is gone. The start values are
// those of a failure: 0 for not recognised, -1 as lseek returns on error.
struct HeaderRead {
  int32_t ok = 0;
  WavInfo info;
  WavLayout layout;
  off_t position = -1;
};

// The directory object is created first and so destroyed last, after the descriptor is closed.
HeaderRead read_header_of(const std::vector<uint8_t>& bytes) {
  TempDir dir;
  const std::string path = dir.file("in.wav");
  test::write_file(path, bytes);
  HeaderRead r;
  const int fd = open(path.c_str(), O_RDONLY);
  r.ok = read_wav_header(fd, r.info, &r.layout);
  // Asks for the current offset without moving it; this has to happen before the close.
  r.position = lseek(fd, 0, SEEK_CUR);
  close(fd);
  return r;
}

// 12 + 24 + 18 for the LIST + 8 = 62. The file can seek, so its offset is set there and no bytes
// are kept in read_ahead.
TEST(ReadWavHeader, PositionsTheFileAtThePcmStart) {
  const HeaderRead r = read_header_of(riff({fmt16(1, 16000), list_chunk(10), data_chunk(50)}));
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.layout.pcm_start, 62);
  EXPECT_EQ(r.position, 62);
  EXPECT_TRUE(r.layout.data.found);
  EXPECT_EQ(r.layout.data.length, 50u);
  EXPECT_TRUE(r.layout.read_ahead.empty());
  EXPECT_EQ(r.info.channels, 1);
  EXPECT_EQ(r.info.rate, 16000);
}

// The search has to go on well past the first block, yet this file still lies within the read
// limit.
TEST(ReadWavHeader, FindsDataBehindLargeMetadata) {
  // 40000 bytes of metadata ahead of the data chunk: far beyond 256 bytes.
  const HeaderRead r = read_header_of(riff({fmt16(), list_chunk(40000), data_chunk(1000)}));
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.layout.pcm_start, 12 + 24 + 40008 + 8);
  EXPECT_EQ(r.position, r.layout.pcm_start);
  EXPECT_TRUE(r.layout.data.found);
}

// The LIST puts the data header at 12 + 24 + 70008 = 70044, past the limit. The input is still
// accepted, with PCM taken from the limit onwards and no data chunk reported, so pcm_byte_limit
// sets no limit for it.
TEST(ReadWavHeader, DataHeaderBeyondTheReadLimitFallsBackToTheLimit) {
  const HeaderRead r = read_header_of(riff({fmt16(), list_chunk(70000), data_chunk(1000)}));
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.layout.pcm_start, WAV_HEADER_READ_LIMIT);
  EXPECT_EQ(r.position, WAV_HEADER_READ_LIMIT);
  EXPECT_FALSE(r.layout.data.found);
}

// Three ways to have no header: no bytes at all, an end inside the RIFF mark, and a read that
// fails. The last call also leaves out the layout.
TEST(ReadWavHeader, EmptyShortAndUnreadableInputsAreNotRecognised) {
  EXPECT_EQ(read_header_of({}).ok, 0);
  EXPECT_EQ(read_header_of({'R', 'I', 'F'}).ok, 0);
  WavInfo info;
  const int dir_fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  EXPECT_EQ(read_wav_header(dir_fd, info), 0);  // read fails on a directory
  close(dir_fd);
}

// The 3044 bytes end before the read limit, so the header read takes the entire pipe and all 3000
// PCM bytes must come back in read_ahead.
TEST(ReadWavHeader, PipeInputKeepsTheBytesReadAhead) {
  const std::vector<uint8_t> bytes = riff({fmt16(), data_chunk(3000)});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Small writes, so that the header read sees many short reads.
  std::thread writer([&] {
    // 30 writes of 100 bytes and one of 44.
    for (size_t i = 0; i < bytes.size(); i += 100)
      (void)!write(fds[1], bytes.data() + i, std::min<size_t>(100, bytes.size() - i));
    // The header read goes on until its limit or the end of file, so it would wait forever if this
    // end stayed open.
    close(fds[1]);
  });
  WavInfo info;
  WavLayout layout;
  EXPECT_EQ(read_wav_header(fds[0], info, &layout), 1);
  // Joined before the read end is closed, as writing to a pipe without a reader raises SIGPIPE.
  writer.join();
  close(fds[0]);
  EXPECT_EQ(layout.pcm_start, 44);
  EXPECT_EQ(layout.read_ahead, std::vector<uint8_t>(bytes.begin() + 44, bytes.end()));
}

}  // namespace
}  // namespace velqa::frontend
