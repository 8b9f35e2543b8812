#include "audio-helper/output/fd_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

FDWriter::SystemCalls FDWriter::SystemCalls::real() {
  return SystemCalls{
      [](int fd, const void* data, std::size_t length) { return ::write(fd, data, length); },
      [](struct pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); },
  };
}

FDWriter::FDWriter(int fd) : FDWriter(fd, SystemCalls::real()) {}

FDWriter::FDWriter(int fd, SystemCalls calls) : fd_(fd), calls_(std::move(calls)) {}

bool FDWriter::write(const void* data, std::size_t length) {
  if (data == nullptr || length == 0) return !broken();

  std::lock_guard<std::mutex> guard(lock_);
  if (broken()) return false;

  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t written = 0;
  while (written < length) {
    const ssize_t result = calls_.write(fd_, bytes + written, length - written);
    if (result > 0) {
      written += static_cast<std::size_t>(result);
      continue;
    }
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor that is full: sleep in poll() until the
      // reader makes room instead of spinning on write().
      if (awaitWritable()) continue;
    }
    // 0 bytes, a failed wait, or a real error (EPIPE, EBADF, ...).
    broken_.store(true);
    return false;
  }
  return true;
}

bool FDWriter::awaitWritable() {
  for (;;) {
    struct pollfd entry {};
    entry.fd = fd_;
    entry.events = POLLOUT;
    const int ready = calls_.poll(&entry, 1, -1);
    // Any readiness (POLLOUT, or POLLERR/POLLHUP when the reader has gone)
    // sends the caller back to write(), which reports the real outcome.
    if (ready > 0) return true;
    if (ready < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;
  }
}
