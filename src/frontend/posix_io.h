// File descriptors: an owning handle and whole-block reads and writes that
// survive short transfers (pipes, signals).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velqa::frontend {

// Owns one descriptor; -1 means none. Closing happens once, on reset or at
// the end of the scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct ReadResult {
  size_t bytes = 0;      // bytes stored, also when an error stopped the read
  bool error = false;    // the descriptor reported an error
  bool stopped = false;  // a stop request cut the read short (not the end of the input)
};

// Reads until `buffer` is full, the end of the file is reached or an error
// occurs; interrupted and short reads are continued.
ReadResult read_full(int fd, std::span<uint8_t> buffer);

// The same, ending early once *stop is set (by a signal handler); the
// result then says `stopped` when the buffer is not full.
ReadResult read_full_until(int fd, std::span<uint8_t> buffer,
                           const volatile std::sig_atomic_t& stop);

// The same at `offset` of a file that can seek (pread), the file position
// left alone.
ReadResult read_full_at(int fd, std::span<uint8_t> buffer, int64_t offset);

// A reader of the read_full kind, chosen where a stand-in may replace it.
using ReadFn = ReadResult (*)(int fd, std::span<uint8_t> buffer);

// Writes all of `bytes`, continuing after short writes; returns the number
// of bytes written, which is less than the size only after an error.
size_t write_full(int fd, std::span<const uint8_t> bytes);

// The same at `offset` (pwrite), the file position left alone.
size_t write_full_at(int fd, std::span<const uint8_t> bytes, int64_t offset);

}  // namespace velqa::frontend
