/*
 * Moves whole blocks by looping over short transfers, and closes owned descriptors. Both loops
 * retry a call that a signal interrupted; read_full flags an error beside the bytes already
 * stored, while write_full shows one only as a short count.
 */
#include "frontend/posix_io.h"

#include <unistd.h>

#include <cerrno>

namespace velqa::frontend {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ReadResult read_full(int fd, std::span<uint8_t> buffer) {
  ReadResult result;
  while (result.bytes < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + result.bytes, buffer.size() - result.bytes);
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
    } else if (n == 0) {
      // End of file leaves error false, so a short count alone marks it.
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

}  // namespace velqa::frontend
