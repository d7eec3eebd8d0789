/*
 * Covers the amount of PCM to read and its delivery: pcm_byte_limit weighs the header's stated
 * length against the file size, and PcmSource hands out the bytes read ahead, then those of the
 * descriptor, up to such a limit. Writer threads feed pipes to produce short reads, and the rising
 * values from counting() show lost or reordered bytes. A pipe test must join its writer before its
 * Pipe goes out of scope, because the thread works on that object.
 */
#include "frontend/pcm_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>
#include <thread>

#include "wav_fixtures.h"

namespace velqa::frontend {
namespace {

// What one wrap of a 32-bit length loses. The cast comes before the shift because 2^32 does not
// fit a 32-bit int.
constexpr int64_t GIB4 = int64_t{1} << 32;

// The read-ahead stays empty; the limit cases vary just these three values and the file size.
WavLayout layout_with(int32_t pcm_start, bool found, uint32_t length) {
  WavLayout layout;
  layout.pcm_start = pcm_start;
  layout.data = {found, length};
  return layout;
}

// std::nullopt means no limit. With PCM from byte 44 of 10000, 9956 bytes remain: a length of 9956
// is taken, 9957 is not. A size of -1 means unknown, so there is nothing to check the length
// against. Whole multiples of 2^32 are added while they fit: 60 bytes beyond 44 + 1000 + 2^32
// still gives 1000 + 2^32, but two bytes short of it leaves 1000.
TEST(PcmByteLimit, HonoursOnlyAPlausibleDataLength) {
  struct Case {
    const char* name;
    WavLayout layout;
    int64_t file_size;
    std::optional<uint64_t> limit;
  };
  const Case cases[] = {
      {"no data chunk", layout_with(256, false, 0), 10000, std::nullopt},
      {"length 0", layout_with(44, true, 0), 10000, std::nullopt},
      {"length 0xFFFFFFFF", layout_with(44, true, 0xFFFFFFFFu), 10000, std::nullopt},
      {"ends before the file end", layout_with(44, true, 1000), 10000, 1000},
      {"ends exactly at the file end", layout_with(44, true, 9956), 10000, 9956},
      {"ends past the file end", layout_with(44, true, 9957), 10000, std::nullopt},
      {"size unknown (pipe)", layout_with(44, true, 1000), -1, 1000},
      {"size unknown, streaming length", layout_with(44, true, 0xFFFFFFFFu), -1, std::nullopt},
      // Over 4 GiB the stated length is the true one modulo 2^32.
      {"4.5 GB, length wrapped once", layout_with(44, true, 205'032'704), 44 + 205'032'704 + GIB4,
       205'032'704 + GIB4},
      {"9 GB, length wrapped twice", layout_with(44, true, 410'065'408),
       44 + 410'065'408 + 2 * GIB4, 410'065'408 + 2 * GIB4},
      {"wrapped, with a chunk behind the data", layout_with(44, true, 1000), 44 + 1000 + GIB4 + 60,
       1000 + GIB4},
      {"less than 4 GiB behind the stated length", layout_with(44, true, 1000),
       44 + 1000 + GIB4 - 2, 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(pcm_byte_limit(c.layout, c.file_size), c.limit) << c.name;
}

// Owns both ends. -1 marks an end as closed, so whoever closes one early must set it to -1, or the
// destructor would close that descriptor number again.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
};

// Values wrap after 255. `start` lets a second run continue a first: counting(50) followed by
// counting(100, 50) equals counting(150).
std::vector<uint8_t> counting(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Feeds `bytes` into the pipe in pieces of `piece` bytes, then closes it.
std::thread feed(Pipe& p, std::vector<uint8_t> bytes, size_t piece) {
  // The thread owns the bytes but refers to the caller's Pipe.
  return std::thread([&p, bytes = std::move(bytes), piece] {
    // The last piece may be shorter: 5000 bytes in pieces of 37 make 135 whole writes and one of
    // 5.
    for (size_t i = 0; i < bytes.size(); i += piece)
      (void)!write(p.write_end, bytes.data() + i, std::min(piece, bytes.size() - i));
    // Closing the write end gives the reader its end of file; without it a read with no limit
    // would wait forever.
    close(p.write_end);
    p.write_end = -1;
  });
}

// One read must gather many 37-byte pieces to fill the buffer. The 5000 bytes come out as 4096,
// then 904, then 0 for the end.
TEST(PcmSource, FillsWholeBlocksFromShortPipeReads) {
  Pipe p;
  std::thread writer = feed(p, counting(5000), 37);
  PcmSource source(p.read_end, {}, std::nullopt);
  std::vector<uint8_t> buffer(4096);
  const ReadResult first = source.read(buffer);
  EXPECT_EQ(first.bytes, 4096u);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(buffer, counting(4096));
  const ReadResult second = source.read(buffer);
  EXPECT_EQ(second.bytes, 5000u - 4096u);
  EXPECT_EQ(source.read(buffer).bytes, 0u);
  writer.join();
}

// The first 20 bytes leave 30 of the read-ahead. The next read takes these and 90 from the pipe in
// one call, which leaves 10.
TEST(PcmSource, ServesTheReadAheadFirst) {
  Pipe p;
  std::thread writer = feed(p, counting(100, 50), 100);
  PcmSource source(p.read_end, counting(50), std::nullopt);
  std::vector<uint8_t> buffer(120);
  ASSERT_EQ(source.read({buffer.data(), 20}).bytes, 20u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 20), counting(20));
  ASSERT_EQ(source.read(buffer).bytes, 120u);
  EXPECT_EQ(buffer, counting(120, 20));
  EXPECT_EQ(source.read(buffer).bytes, 10u);
  writer.join();
}

// The limit counts the read-ahead too: 10 + 991 pipe bytes make 1001, delivered as 600 and 401.
TEST(PcmSource, StopsAtTheLimit) {
  Pipe p;
  std::thread writer = feed(p, counting(2000), 2000);
  // 1001 bytes of data: the odd last byte is read too (a whole 8-bit sample).
  PcmSource source(p.read_end, counting(10), 1001);
  std::vector<uint8_t> buffer(600);
  EXPECT_EQ(source.read(buffer).bytes, 600u);
  EXPECT_EQ(source.read(buffer).bytes, 401u);
  EXPECT_EQ(source.read(buffer).bytes, 0u);
  close(p.read_end);  // let the writer finish even if the pipe is full
  p.read_end = -1;
  writer.join();
}

// A sparse file of 4.5 GB whose header states the length modulo 2^32, as
// writers of such files do: the reader finds the data chunk and the limit
// covers the whole file. Nothing near 4.5 GB is written to the disk.
TEST(PcmByteLimit, SparseFileOver4GiBWithAWrappedLength) {
  char name[] = "/tmp/velqa_big_XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the nameless file alive, and closing it frees the space.
  unlink(name);
  // 4'500'000'000 - 2^32.
  constexpr uint32_t WRAPPED = 205'032'704;
  std::vector<uint8_t> header = fixtures::riff({fixtures::fmt16(), {"data", {}, WRAPPED}});
  ASSERT_EQ(header.size(), 44u);
  ASSERT_EQ(write(fd, header.data(), header.size()), 44);
  const int64_t size = 44 + int64_t{WRAPPED} + GIB4;
  if (ftruncate(fd, size) != 0) {
    close(fd);
    GTEST_FAIL() << "cannot make a sparse file of 4.5 GB in /tmp";
  }
  // The write left the offset at 44 and ftruncate does not move it.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  WavInfo info;
  WavLayout layout;
  ASSERT_EQ(read_wav_header(fd, info, &layout), 1);
  EXPECT_EQ(layout.pcm_start, 44);
  EXPECT_EQ(pcm_byte_limit(layout, size), uint64_t{WRAPPED} + GIB4);
  close(fd);
}

// A directory can be opened but not read. The 4 bytes read ahead must still be delivered along
// with the error.
TEST(PcmSource, ReportsReadErrors) {
  const int dir_fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  PcmSource source(dir_fd, counting(4), std::nullopt);
  std::vector<uint8_t> buffer(16);
  const ReadResult r = source.read(buffer);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.bytes, 4u);
  close(dir_fd);
}

}  // namespace
}  // namespace velqa::frontend
