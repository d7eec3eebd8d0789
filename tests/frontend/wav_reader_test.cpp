/*
 * Tests the WAV header reader at two levels. The ParseWavHeader tests hand byte vectors built by
 * the fixtures to parse_wav_header and compare the PCM offset, format fields, data length and
 * fault text. The ReadWavHeader tests put the same kind of bytes behind a descriptor, a temporary
 * file or a pipe fed by a thread, and call read_wav_header. For a file, the descriptor must end up
 * at the first PCM byte; for a pipe, which cannot seek, the bytes already taken past the header
 * must come back in read_ahead.
 */
#include "frontend/wav_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/mpeg_decode.h"
#include "wav_fixtures.h"

namespace velqa::frontend {
namespace {

using namespace fixtures;

// One row of the success table: input bytes and all that the parser should report for them. Rows
// are filled by position, so the field order matters.
struct ParseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // Offset of the first byte after the data chunk's 8-byte header. The plain case is 12 (RIFF
  // header) + 24 (format chunk) + 8 = 44.
  int32_t pcm_start;
  // Listed in the rows as channels, bits, rate, type. The type is not the raw format tag: the rows
  // expect 0 for tag 1, 1 for tags 3 and 0xFFFE, and 10 for tag 7.
  WavInfo info;
  bool data_found = false;
  uint32_t data_length = 0;
};

// A chunk of odd declared length `length` whose body is followed by the pad
// byte `pad`.
Chunk padded_chunk(const char* id, uint32_t length, uint8_t pad = 0) {
  // The body ends up one byte longer than the declared length, so riff() writes the pad without
  // counting it. LIST with length 5 takes 8 + 5 + 1 = 14 bytes.
  std::vector<uint8_t> body(length, 'm');
  body.push_back(pad);
  return {id, body, length};
}

// Cuts a fixture to its first n bytes; a larger n leaves it whole. Length fields inside keep their
// old values, so the result looks like a truncated file.
std::vector<uint8_t> first(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(std::min(n, bytes.size()));
  return bytes;
}

TEST(ParseWavHeader, TableOfFixtures) {
  // Each offset is 12 plus 8 + body for every chunk ahead of the data, plus the data header's 8. A
  // LIST of 5 bytes after the format chunk gives 12 + 24 + 13 + 8 = 57 without a pad byte and 58
  // with one; the parser has to tell the two apart from the bytes alone.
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
      // The old 14-byte format chunk has no bits field: the block align tells.
      {"format chunk of 14 bytes",
       riff({{"fmt ", first(format_body(1, 2, 32000, 4, 16), 14)}, data_chunk(8)}),
       42,
       {2, 16, 32000, 0},
       true,
       8},
      {"odd fact without its pad byte, data length 0x41",
       riff({fmt16(), {"fact", {'x', 'y', 'z'}}, data_chunk(0x41)}),
       55,
       {2, 16, 44100, 0},
       true,
       0x41},
      {"odd format chunk of 19 bytes without its pad byte",
       riff({{"fmt ", format_body(1, 1, 44100, 2, 16, 3)}, data_chunk(0x61)}),
       47,
       {1, 16, 44100, 0},
       true,
       0x61},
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
  };
  for (const ParseCase& c : cases) {
    // No row expects -9, so a field the parser leaves unwritten fails its comparison.
    WavInfo info{-9, -9, -9, -9};
    // 12345 is no row's data length, so a stale length shows up as well.
    WavDataChunk data{true, 12345};
    // Success has to clear the fault text, not just leave it alone.
    std::string fault = "unset";
    const int32_t got = parse_wav_header(c.bytes, info, &data, &fault);
    EXPECT_EQ(got, c.pcm_start) << c.name;
    EXPECT_EQ(fault, "") << c.name;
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

// Files that are not recognised, each with its reason.
TEST(ParseWavHeader, RefusalsNameTheirReason) {
  struct Refusal {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* fault;
  };
  // The fault is compared as a whole string, so rewording the reader's message means changing it
  // here too.
  const char* const NO_DATA =
      "no data chunk: no chain of chunks from the start of the file leads to one";
  // The cut points sit just inside a structure. 11 is one byte short of the RIFF header, 35 one
  // short of the format body's end at 36, and 40 halfway through the data header at 36 to 43. With
  // the 300-byte LIST, the data header would start at 344, well past the cut at 256.
  const std::vector<Refusal> cases = {
      {"empty", {}, "the file is empty"},
      {"3-byte file", {'R', 'I', 'F'}, "too short for a WAV file"},
      {"RIFF and length only", first(riff({fmt16()}), 8), "too short for a WAV file"},
      {"RIFF without a whole WAVE", first(riff({fmt16()}), 11), "too short for a WAV file"},
      {"not RIFF", riff({fmt16(), data_chunk(8)}, "RIFX"), "not a RIFF/WAVE file"},
      {"not WAVE", riff({fmt16(), data_chunk(8)}, "RIFF", "AVI "), "not a RIFF/WAVE file"},
      {"no format chunk", riff({list_chunk(40), data_chunk(8)}), "no format chunk"},
      {"format body cut short", first(riff({fmt16(), data_chunk(8)}), 35),
       "its format chunk is cut short"},
      {"huge chunk length before the format chunk",
       riff({{"LIST", std::vector<uint8_t>(8), 0xFFFFFFF0u}, fmt16(), data_chunk(8)}),
       "no format chunk"},
      {"no data chunk", riff({fmt16(), list_chunk(4)}), NO_DATA},
      {"data header cut by the end of the file", first(riff({fmt16(), data_chunk(8)}), 40),
       NO_DATA},
      {"data header behind a cut metadata chunk",
       first(riff({fmt16(), list_chunk(300), data_chunk(8)}), 256), NO_DATA},
      {"format chunk length past the end",
       riff({{"fmt ", fmt16().body, 0xFFFFFFFFu}, data_chunk(8)}), NO_DATA},
      {"data before the format chunk only", riff({data_chunk(8), fmt16()}), NO_DATA},
  };
  for (const Refusal& c : cases) {
    WavInfo info;
    // Starts as found, so a refusal has to reset the flag itself.
    WavDataChunk data{true, 12345};
    std::string fault;
    // 0 can stand for refusal because PCM never starts at offset 0: the RIFF header comes first.
    EXPECT_EQ(parse_wav_header(c.bytes, info, &data, &fault), 0) << c.name;
    EXPECT_FALSE(data.found) << c.name;
    EXPECT_EQ(fault, c.fault) << c.name;
  }
}

TEST(ParseWavHeader, DataChunkOutputIsOptional) {
  // Leaves out both the data and the fault argument; the offset must be the same as with them.
  WavInfo info;
  EXPECT_EQ(parse_wav_header(riff({fmt16(), data_chunk(4)}), info), 44);
}

// A file in a fresh temporary directory, removed with it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/velqa_wav_XXXXXX";
    path_ = mkdtemp(name);
  }
  // Deletes the directory with whatever was put in it, so a path from file() is good only while
  // the object lives.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What one read_wav_header call left behind, kept by value so that it outlives the descriptor and
// the temporary file.
struct HeaderRead {
  int32_t ok = 0;
  WavInfo info;
  WavLayout layout;
  off_t position = -1;
};

// Writes the bytes to a temporary file, reads the header through a fresh descriptor and returns
// the outcome. The directory is gone once this returns.
HeaderRead read_header_of(const std::vector<uint8_t>& bytes) {
  TempDir dir;
  const std::string path = dir.file("in.wav");
  test::write_file(path, bytes);
  HeaderRead r;
  const int fd = open(path.c_str(), O_RDONLY);
  r.ok = read_wav_header(fd, r.info, &r.layout);
  // Asks for the current offset without moving it; this has to come before close.
  r.position = lseek(fd, 0, SEEK_CUR);
  close(fd);
  return r;
}

TEST(ReadWavHeader, PositionsTheFileAtThePcmStart) {
  const HeaderRead r = read_header_of(riff({fmt16(1, 16000), list_chunk(10), data_chunk(50)}));
  ASSERT_EQ(r.ok, 1);
  // 12 + 24 + (8 + 10) + 8 = 62.
  EXPECT_EQ(r.layout.pcm_start, 62);
  EXPECT_EQ(r.position, 62);
  EXPECT_TRUE(r.layout.data.found);
  EXPECT_EQ(r.layout.data.length, 50u);
  // A seekable file needs no leftovers: the descriptor already stands at the PCM, so the caller
  // reads on from there.
  EXPECT_TRUE(r.layout.read_ahead.empty());
  EXPECT_EQ(r.info.channels, 1);
  EXPECT_EQ(r.info.rate, 16000);
}

TEST(ReadWavHeader, FindsDataBehindLargeMetadata) {
  // 40000 bytes of metadata ahead of the data chunk: far beyond 256 bytes.
  const HeaderRead r = read_header_of(riff({fmt16(), list_chunk(40000), data_chunk(1000)}));
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.layout.pcm_start, 12 + 24 + 40008 + 8);
  EXPECT_EQ(r.position, r.layout.pcm_start);
  EXPECT_TRUE(r.layout.data.found);
}

// Metadata of any size ahead of the data: a file is walked by its chunk
// lengths without reading the bodies.
TEST(ReadWavHeader, FindsDataBehindMetadataOfAnySize) {
  // 70000 bytes and 3 MiB. For the first, the PCM starts at 12 + 24 + 8 + 70000 + 8 = 70052.
  for (const size_t metadata : {size_t{70000}, size_t{3} << 20}) {
    const HeaderRead r = read_header_of(riff({fmt16(), list_chunk(metadata), data_chunk(1000)}));
    ASSERT_EQ(r.ok, 1) << metadata;
    EXPECT_EQ(r.layout.pcm_start, static_cast<int64_t>(12 + 24 + 8 + metadata + 8)) << metadata;
    EXPECT_EQ(r.position, r.layout.pcm_start) << metadata;
    EXPECT_TRUE(r.layout.data.found) << metadata;
    EXPECT_EQ(r.layout.data.length, 1000u) << metadata;
  }
}

TEST(ReadWavHeader, EmptyShortAndUnreadableInputsAreNotRecognised) {
  EXPECT_EQ(read_header_of({}).ok, 0);
  EXPECT_EQ(read_header_of({}).layout.fault, "the file is empty");
  EXPECT_EQ(read_header_of({'R', 'I', 'F'}).ok, 0);
  const HeaderRead no_data = read_header_of(riff({fmt16(), list_chunk(4)}));
  EXPECT_EQ(no_data.ok, 0);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(no_data.layout.fault.rfind("no data chunk", 0), 0u) << no_data.layout.fault;
  WavInfo info;
  WavLayout layout;
  // Opening a directory read-only succeeds, so the failure comes from read itself.
  const int dir_fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  EXPECT_EQ(read_wav_header(dir_fd, info, &layout), 0);  // read fails on a directory
  // The part after the colon is the system's own text for the error.
  EXPECT_EQ(layout.fault, "read error: Is a directory");
  close(dir_fd);
}

// A file whose descriptor does not start at the file's start (a shell
// redirection after a partial read): offsets count from where it stands.
TEST(ReadWavHeader, CountsFromTheDescriptorsPosition) {
  TempDir dir;
  const std::string path = dir.file("in.wav");
  // 100 bytes of filler that are no RIFF header, so a reader that went back to offset 0 would
  // refuse the file.
  std::vector<uint8_t> bytes(100, 'z');
  const std::vector<uint8_t> wav = riff({fmt16(), list_chunk(10), data_chunk(50)});
  bytes.insert(bytes.end(), wav.begin(), wav.end());
  test::write_file(path, bytes);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
  WavInfo info;
  WavLayout layout;
  EXPECT_EQ(read_wav_header(fd, info, &layout), 1);
  // Relative to the starting position: 62, while the descriptor itself ends at 100 + 62 = 162.
  EXPECT_EQ(layout.pcm_start, 12 + 24 + 18 + 8);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 100 + layout.pcm_start);
  close(fd);
}

TEST(ReadWavHeader, PipeInputKeepsTheBytesReadAhead) {
  const std::vector<uint8_t> bytes = riff({fmt16(), data_chunk(3000)});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Small writes, so that the header read sees many short reads.
  std::thread writer([&] {
    for (size_t i = 0; i < bytes.size(); i += 100)
      (void)!write(fds[1], bytes.data() + i, std::min<size_t>(100, bytes.size() - i));
    // Closing the write end gives the reader its end of file; without it, a read on the drained
    // pipe would block.
    close(fds[1]);
  });
  WavInfo info;
  WavLayout layout;
  EXPECT_EQ(read_wav_header(fds[0], info, &layout), 1);
  // The read end stays open until the writer is done, as writing to a pipe without a reader raises
  // SIGPIPE.
  writer.join();
  close(fds[0]);
  EXPECT_EQ(layout.pcm_start, 44);
  // Nothing lost and nothing repeated: all 3000 PCM bytes, beginning right after the 44-byte
  // header.
  EXPECT_EQ(layout.read_ahead, std::vector<uint8_t>(bytes.begin() + 44, bytes.end()));
}

// Header bytes from a pipe, written by a thread, read back by the reader.
struct PipeRead {
  int32_t ok = 0;
  WavLayout layout;
};

// Feeds the bytes through a pipe from a second thread, because a large fixture does not fit in the
// pipe's buffer and a single thread would block on its own write. If no pipe can be made, ok stays
// 0. Ignoring SIGPIPE applies to the whole process and is not undone.
PipeRead read_header_from_pipe(const std::vector<uint8_t>& bytes) {
  // The reader may stop before the writer is done: a write then fails.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  PipeRead r;
  if (pipe(fds) != 0) return r;
  std::thread writer([&] {
    for (size_t i = 0; i < bytes.size();) {
      const ssize_t n = write(fds[1], bytes.data() + i, std::min<size_t>(65536, bytes.size() - i));
      if (n <= 0) break;  // the reader closed its end
      // A write may take fewer bytes than asked, so the position moves by what was really written.
      i += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  WavInfo info;
  r.ok = read_wav_header(fds[0], info, &r.layout);
  // Must come before the join. If the reader gave up early, the writer may be blocked on a full
  // pipe; closing the read end makes its write fail and lets the thread finish. Joining first
  // would hang.
  close(fds[0]);
  writer.join();
  return r;
}

// A pipe is read ahead as far as the walk needs, up to its limit.
TEST(ReadWavHeader, PipeMetadataUpToTheLimit) {
  // 1 MiB of metadata, which puts the PCM at 1048576 + 52 = 1048628.
  const size_t within = 1 << 20;
  const PipeRead big = read_header_from_pipe(riff({fmt16(), list_chunk(within), data_chunk(3000)}));
  ASSERT_EQ(big.ok, 1);
  EXPECT_EQ(big.layout.pcm_start, static_cast<int64_t>(12 + 24 + 8 + within + 8));
  EXPECT_EQ(big.layout.data.length, 3000u);
  // Only the PCM is handed back; the metadata read on the way is not part of it.
  EXPECT_EQ(big.layout.read_ahead, data_chunk(3000).body);

  // The LIST body alone is as long as the limit, so with the 44 bytes ahead of it the data header
  // lies past what the reader will take from a pipe.
  const PipeRead beyond =
      read_header_from_pipe(riff({fmt16(), list_chunk(WAV_STREAM_HEADER_LIMIT), data_chunk(3000)}));
  EXPECT_EQ(beyond.ok, 0);
  EXPECT_NE(beyond.layout.fault.find("more than 16 MiB"), std::string::npos) << beyond.layout.fault;
}

}  // namespace
}  // namespace velqa::frontend
