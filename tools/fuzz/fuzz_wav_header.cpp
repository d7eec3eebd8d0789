// libFuzzer harness for the WAV input path: the header parser on any byte
// block, then the same bytes as a file (a memory file descriptor) through
// read_wav_header, the data-length limit and the PCM source, read to the
// end in blocks of the driver's size. Aborts when an offset leaves the
// block, the values disagree with each other or the source hands out more
// (or other) bytes than the file holds behind the PCM start.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "frontend/pcm_source.h"
#include "frontend/wav_reader.h"

namespace {

// Aborts with the broken promise named, so that a crash file explains itself.
#define check(ok) check_at((ok), #ok, __LINE__)
void check_at(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_wav_header.cpp:%d: broken promise: %s\n", line, what);
  std::abort();
}

void check_info(const velqa::frontend::WavInfo& info) {
  check(info.channels >= 0 && info.channels <= 0xFFFF);
  check(info.bits >= 0 && info.bits <= 8 * 0xFFFF);
  check(info.channels != 0 || info.bits == 0);
  check(info.type == 0 || info.type == 1 || info.type == 10);
}

// Reads the PCM bytes of `bytes` as the driver does and compares them with
// the file's own bytes.
void check_file_path(std::span<const uint8_t> bytes, int32_t parsed_start) {
  using namespace velqa::frontend;
  static const int fd = memfd_create("wav", 0);
  if (fd < 0) return;
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) return;

  WavInfo info;
  WavLayout layout;
  const int32_t ok = read_wav_header(fd, info, &layout);
  // The file is walked by positioned reads, the block held all of it: the
  // two agree.
  check((ok != 0) == (parsed_start != 0));
  check(ok != 0 || !layout.fault.empty());
  if (!ok) return;
  check(layout.pcm_start == parsed_start);
  check_info(info);
  check(layout.pcm_start > 0 && static_cast<size_t>(layout.pcm_start) <= bytes.size());
  check(layout.read_ahead.empty());  // a memory file can seek back

  const auto limit = pcm_byte_limit(layout, static_cast<int64_t>(bytes.size()));
  const size_t available = bytes.size() - static_cast<size_t>(layout.pcm_start);
  if (limit) check(*limit <= available);
  PcmSource source(fd, std::move(layout.read_ahead), limit);
  std::vector<uint8_t> buffer(27648);
  size_t total = 0;
  for (int reads = 0; reads < 1000; ++reads) {
    const ReadResult got = source.read(buffer);
    check(!got.error && got.bytes <= buffer.size());
    if (got.bytes == 0) break;
    check(total + got.bytes <= available);
    check(std::memcmp(buffer.data(), bytes.data() + layout.pcm_start + total, got.bytes) == 0);
    total += got.bytes;
  }
  if (limit)
    check(total == *limit);  // an odd count too: its last byte is an 8-bit sample
  else
    check(total == available);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 17) return 0;
  velqa::frontend::WavInfo info;
  velqa::frontend::WavDataChunk chunk;
  const int32_t start = velqa::frontend::parse_wav_header(std::span(data, size), info, &chunk);
  check(start >= 0 && static_cast<size_t>(start) <= size);
  if (start > 0) {
    check_info(info);
    // The data chunk header lies just ahead of the PCM start.
    check(chunk.found && start >= 42 && std::memcmp(data + start - 8, "data", 4) == 0);
  } else {
    check(!chunk.found);
  }
  check_file_path({data, size}, start);
  return 0;
}
