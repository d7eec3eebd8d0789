#include "frontend/wav_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "frontend/posix_io.h"

namespace velqa::frontend {
namespace {

uint32_t read_u16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
bool has_id(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Four bytes that can be a chunk identifier: printable ASCII.
bool printable_id(const uint8_t* p) {
  return std::all_of(p, p + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// The input as the walk sees it: bytes by offset from the start of the
// file, read where the walk goes.
class InputBytes {
 public:
  virtual ~InputBytes() = default;
  // True when the input holds at least `end` bytes.
  virtual bool holds(int64_t end) = 0;
  // Copies out.size() bytes from `offset` on; false when the input does not
  // hold them all.
  virtual bool copy(int64_t offset, std::span<uint8_t> out) = 0;
  // Why holds() said no other than the end of the input (a read error, the
  // read-ahead limit), for the reason given when no data chunk is found.
  std::string trouble;
};

// A whole file in memory.
class BlockBytes final : public InputBytes {
 public:
  explicit BlockBytes(std::span<const uint8_t> block) : block_(block) {}
  bool holds(int64_t end) override {
    return end >= 0 && end <= static_cast<int64_t>(block_.size());
  }
  bool copy(int64_t offset, std::span<uint8_t> out) override {
    if (offset < 0 || !holds(offset + static_cast<int64_t>(out.size()))) return false;
    std::memcpy(out.data(), block_.data() + offset, out.size());
    return true;
  }

 private:
  std::span<const uint8_t> block_;
};

// A regular file from `base` on, read with positioned reads (a chunk body
// that is stepped over is never read).
class FileBytes final : public InputBytes {
 public:
  FileBytes(int fd, int64_t base, int64_t size) : fd_(fd), base_(base), size_(size) {}
  bool holds(int64_t end) override { return end >= 0 && end <= size_; }
  bool copy(int64_t offset, std::span<uint8_t> out) override {
    if (offset < 0 || !holds(offset + static_cast<int64_t>(out.size()))) return false;
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(base_ + offset + static_cast<int64_t>(done)));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0) trouble = std::string("read error: ") + std::strerror(errno);
        return false;  // an error, or a file that shrank
      }
    }
    return true;
  }

 private:
  int fd_;
  int64_t base_;
  int64_t size_;
};

// An input read front to back (a pipe): everything the walk needed so far
// is kept, since the bytes behind the data chunk's header are audio.
class StreamBytes final : public InputBytes {
 public:
  explicit StreamBytes(int fd) : fd_(fd) {}
  bool holds(int64_t end) override {
    if (end < 0) return false;
    while (static_cast<int64_t>(bytes_.size()) < end && !ended_) {
      const size_t have = bytes_.size();
      if (have >= static_cast<size_t>(WAV_STREAM_HEADER_LIMIT)) {
        trouble = "it holds more than 16 MiB of chunks ahead of the audio, and it cannot seek";
        return false;
      }
      const size_t step =
          std::min(static_cast<size_t>(WAV_STREAM_HEADER_LIMIT) - have, size_t{65536});
      bytes_.resize(have + step);
      const ReadResult got = read_full(fd_, {bytes_.data() + have, step});
      bytes_.resize(have + got.bytes);
      if (got.error) trouble = std::string("read error: ") + std::strerror(errno);
      ended_ = got.error || got.bytes < step;
    }
    return static_cast<int64_t>(bytes_.size()) >= end;
  }
  bool copy(int64_t offset, std::span<uint8_t> out) override {
    if (offset < 0 || !holds(offset + static_cast<int64_t>(out.size()))) return false;
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  int fd_;
  std::vector<uint8_t> bytes_;
  bool ended_ = false;
};

struct ChunkHeader {
  std::array<uint8_t, 4> id{};
  uint32_t length = 0;
};

bool read_chunk_header(InputBytes& in, int64_t position, ChunkHeader& header) {
  std::array<uint8_t, 8> bytes{};
  if (!in.copy(position, bytes)) return false;
  std::copy_n(bytes.begin(), 4, header.id.begin());
  header.length = read_u32(bytes.data() + 4);
  return true;
}

// Where a walk ended.
struct WalkResult {
  bool data_found = false;
  int64_t format_body = -1;  // offset of the format chunk's body, -1: none found
  uint32_t format_length = 0;
  int64_t pcm_start = 0;
  uint32_t data_length = 0;
  bool format_cut = false;  // a format chunk without 16 bytes of body in the file
  bool chunk_limit = false;
};

// One chunk on the walk's path: where the chunks behind it may start (one
// place, or two behind an odd length) and the format chunk seen so far.
struct PathStep {
  std::array<int64_t, 2> next{};
  int32_t count = 0;
  int32_t tried = 0;
  int64_t format_body = -1;
  uint32_t format_length = 0;
};

// The identifier the walk looks for next: the format chunk, then the data.
const char* wanted_id(int64_t format_body) { return format_body < 0 ? "fmt " : "data"; }

bool id_at(InputBytes& in, int64_t position, const char* id) {
  std::array<uint8_t, 4> bytes{};
  return in.copy(position, bytes) && has_id(bytes.data(), id);
}

// Depth-first search over the chains of chunks from offset 12: the first
// chain that passes a format chunk and reaches a data chunk wins. At an odd
// length the reading with the pad byte is tried first (RIFF's rule), unless
// only the reading without it shows the chunk the walk looks for. With
// `strict` every identifier must be printable; every chunk ahead of the data
// must end within the file (a data chunk's own length is not believed
// either way). A place is explored once per "format chunk seen or not", so
// the work stays linear in the chunks looked at.
WalkResult walk_chunks(InputBytes& in, bool strict) {
  WalkResult result;
  std::vector<PathStep> path{PathStep{{12, 0}, 1, 0, -1, 0}};
  std::unordered_set<int64_t> seen;
  int32_t headers = 0;
  while (!path.empty()) {
    PathStep& top = path.back();
    if (top.tried == top.count) {
      path.pop_back();
      continue;
    }
    const int64_t position = top.next[static_cast<size_t>(top.tried++)];
    int64_t format_body = top.format_body;
    uint32_t format_length = top.format_length;
    if (!seen.insert(position * 2 + (format_body >= 0 ? 1 : 0)).second) continue;
    if (++headers > WAV_CHUNK_LIMIT) {
      result.chunk_limit = true;
      break;
    }
    ChunkHeader header;
    if (!read_chunk_header(in, position, header)) continue;  // the input ends here
    if (strict && !printable_id(header.id.data())) continue;
    if (format_body >= 0 && has_id(header.id.data(), "data")) {
      result.data_found = true;
      result.format_body = format_body;
      result.format_length = format_length;
      result.pcm_start = position + 8;
      result.data_length = header.length;
      return result;
    }
    if (format_body < 0 && has_id(header.id.data(), "fmt ")) {
      // 14 bytes is the shortest form (no bits field); 16 are read.
      if (header.length < 14 || !in.holds(position + 8 + 16)) {
        result.format_cut = true;
        continue;
      }
      format_body = position + 8;
      format_length = header.length;
      if (result.format_body < 0) result.format_body = format_body;
    }
    const int64_t body_end = position + 8 + int64_t{header.length};
    if (!in.holds(body_end)) continue;  // a length that runs past the end of the file

    PathStep step{{body_end, 0}, 1, 0, format_body, format_length};
    if (header.length % 2 == 1) {
      step.next = {body_end + 1, body_end};
      step.count = 2;
      const char* wanted = wanted_id(format_body);
      if (id_at(in, body_end, wanted) && !id_at(in, body_end + 1, wanted))
        step.next = {body_end, body_end + 1};
    }
    path.push_back(step);
  }
  return result;
}

// Bits per sample: the bits field when it says 8 or 16 (a wrong block
// align must not turn 16-bit samples into 8-bit noise), otherwise what the
// block align gives per channel (24- and 32-bit files, refused later).
int32_t sample_bits(uint32_t channels, uint32_t block_align, uint32_t bits_field) {
  if (channels == 0) return 0;
  if (bits_field == 8 || bits_field == 16) return static_cast<int32_t>(bits_field);
  return static_cast<int32_t>(8 * (block_align / channels));
}

// What a recognised header yields.
struct HeaderFound {
  int64_t pcm_start = 0;  // 0: not recognised
  WavDataChunk data;
  WavFault kind = WavFault::kNone;
};

// The whole parse on any input: identifiers, the walk (strict, then with
// any identifier when the strict walk finds no data chunk), the format.
HeaderFound parse_input(InputBytes& in, WavInfo& info, std::string& fault) {
  std::array<uint8_t, 12> head{};
  if (!in.copy(0, head)) {
    if (!in.trouble.empty()) {
      fault = in.trouble;
      return {0, {}, WavFault::kUnreadable};
    }
    if (!in.holds(1)) {
      fault = "the file is empty";
      return {0, {}, WavFault::kUnreadable};
    }
    fault = "too short for a WAV file";
    return {0, {}, WavFault::kNotWav};
  }
  if (!has_id(head.data(), "RIFF") || !has_id(head.data() + 8, "WAVE")) {
    fault = "not a RIFF/WAVE file";
    return {0, {}, WavFault::kNotWav};
  }
  WalkResult walk = walk_chunks(in, true);
  if (!walk.data_found) walk = walk_chunks(in, false);
  if (!walk.data_found) {
    if (walk.format_body < 0) {
      fault = walk.format_cut ? "its format chunk is cut short" : "no format chunk";
    } else if (walk.chunk_limit) {
      fault = "no data chunk among its first 100000 chunks";
    } else {
      fault = "no data chunk: no chain of chunks from the start of the file leads to one";
    }
    if (!in.trouble.empty()) fault += " (" + in.trouble + ")";
    return {0, {}, WavFault::kMalformed};
  }

  std::array<uint8_t, 16> format{};
  if (!in.copy(walk.format_body, format)) {
    fault = in.trouble.empty() ? "its format chunk is cut short" : in.trouble;
    return {0, {}, WavFault::kMalformed};
  }
  // A format chunk of fewer than 16 bytes (the old 14-byte form) has no bits field.
  const uint32_t bits_field = walk.format_length >= 16 ? read_u16(format.data() + 14) : 0;
  const uint32_t tag = read_u16(format.data());
  info.channels = static_cast<int32_t>(read_u16(format.data() + 2));
  info.rate = static_cast<int32_t>(read_u32(format.data() + 4));
  info.bits = sample_bits(read_u16(format.data() + 2), read_u16(format.data() + 12), bits_field);
  info.type = tag == 1 ? 0 : (tag == 7 ? 10 : 1);
  return {walk.pcm_start, {true, walk.data_length}, WavFault::kNone};
}

}  // namespace

int32_t parse_wav_header(std::span<const uint8_t> file, WavInfo& info, WavDataChunk* data,
                         std::string* fault) {
  if (data) *data = WavDataChunk{};
  // Offsets are returned as int32: larger blocks are not parsed.
  if (file.size() > size_t{0x7FFFFFFF}) {
    if (fault) *fault = "too large to parse in memory";
    return 0;
  }
  BlockBytes in(file);
  std::string reason;
  const HeaderFound found = parse_input(in, info, reason);
  if (fault) *fault = reason;
  if (found.pcm_start == 0) return 0;
  if (data) *data = found.data;
  return static_cast<int32_t>(found.pcm_start);
}

int32_t read_wav_header(int fd, WavInfo& info, WavLayout* layout) {
  WavLayout local;
  WavLayout& out = layout ? *layout : local;
  out = WavLayout{};
  struct stat st {};
  const off_t base = ::lseek(fd, 0, SEEK_CUR);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && base >= 0) {
    out.base = base;
    FileBytes in(fd, base, std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - base));
    const HeaderFound found = parse_input(in, info, out.fault);
    out.fault_kind = found.kind;
    if (found.pcm_start == 0) return 0;
    if (::lseek(fd, static_cast<off_t>(base + found.pcm_start), SEEK_SET) < 0) {
      out.fault = std::string("cannot seek to the audio: ") + std::strerror(errno);
      out.fault_kind = WavFault::kUnreadable;
      return 0;
    }
    out.pcm_start = found.pcm_start;
    out.data = found.data;
    return 1;
  }

  StreamBytes in(fd);
  out.stream = true;
  const HeaderFound found = parse_input(in, info, out.fault);
  out.fault_kind = found.kind;
  std::vector<uint8_t>& bytes = in.bytes();
  if (found.pcm_start == 0) {
    out.taken = std::move(bytes);
    return 0;
  }
  out.pcm_start = found.pcm_start;
  out.data = found.data;
  const auto pcm_start = static_cast<size_t>(found.pcm_start);
  // A device that can seek back is read from the PCM start again; a pipe
  // hands on what the walk read beyond it.
  if (base < 0 || ::lseek(fd, static_cast<off_t>(base + found.pcm_start), SEEK_SET) < 0) {
    out.read_ahead.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pcm_start), bytes.end());
    out.taken = std::move(bytes);
  } else {
    out.stream = false;
    out.base = base;
  }
  return 1;
}

}  // namespace velqa::frontend
