/*
 * Repeats the POSIX transfer calls until a block is complete, the input ends or a real error
 * comes. read_full and read_full_until share read_loop and differ in the stop flag they hand it.
 * The calls with an offset work out each place from the bytes done so far. A count below the size
 * tells the caller that the transfer ended early, and the readers add `error` to tell a failure
 * from the end.
 */
#include "frontend/posix_io.h"

#include <unistd.h>

#include <cerrno>

namespace velqa::frontend {

void UniqueFd::reset(int fd) {
  // A negative value marks an empty handle, for which close() is skipped.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// The read loop of both entries; `stop` may be null.
ReadResult read_loop(int fd, std::span<uint8_t> buffer, const volatile std::sig_atomic_t* stop) {
  ReadResult result;
  // The flag is looked at before each read(), so a signal that interrupts a blocked read (EINTR)
  // leads back here and can end the loop.
  while (result.bytes < buffer.size() && (stop == nullptr || *stop == 0)) {
    const ssize_t n = ::read(fd, buffer.data() + result.bytes, buffer.size() - result.bytes);
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result.error = true;
      break;
    }
  }
  // A stop that arrives with the last bytes is not reported, since a full buffer lost nothing.
  result.stopped = stop != nullptr && *stop != 0 && result.bytes < buffer.size();
  return result;
}

}  // namespace

ReadResult read_full(int fd, std::span<uint8_t> buffer) { return read_loop(fd, buffer, nullptr); }

ReadResult read_full_until(int fd, std::span<uint8_t> buffer,
                           const volatile std::sig_atomic_t& stop) {
  return read_loop(fd, buffer, &stop);
}

ReadResult read_full_at(int fd, std::span<uint8_t> buffer, int64_t offset) {
  ReadResult result;
  while (result.bytes < buffer.size()) {
    // After 100 of 300 bytes at offset 1000, the next call asks for 200 bytes at 1100.
    const ssize_t n = ::pread(fd, buffer.data() + result.bytes, buffer.size() - result.bytes,
                              static_cast<off_t>(offset + static_cast<int64_t>(result.bytes)));
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result.error = true;
      break;
    }
  }
  return result;
}

size_t write_full(int fd, std::span<const uint8_t> bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // an error, or a device that takes nothing
    }
  }
  return written;
}

size_t write_full_at(int fd, std::span<const uint8_t> bytes, int64_t offset) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(offset + static_cast<int64_t>(written)));
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // an error, or a device that takes nothing
    }
  }
  return written;
}

}  // namespace velqa::frontend
