#include "audio-helper/output/fd_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

FDWriter::SystemCalls FDWriter::SystemCalls::real() {
  return SystemCalls{
      [](int fd, const struct iovec* parts, int count) { return ::writev(fd, parts, count); },
      [](struct pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); },
  };
}

FDWriter::FDWriter(int fd) : FDWriter(fd, SystemCalls::real()) {}

FDWriter::FDWriter(int fd, SystemCalls calls) : fd_(fd), calls_(std::move(calls)) {}

bool FDWriter::write(const void* data, std::size_t length) {
  return write({iovec{const_cast<void*>(data), data == nullptr ? 0 : length}});
}

bool FDWriter::write(std::initializer_list<struct iovec> parts) {
  if (parts.size() > kMaxParts) std::abort();  // a caller asked for more than kMaxParts
  std::array<struct iovec, kMaxParts> copy{};
  std::copy(parts.begin(), parts.end(), copy.begin());
  return writeParts(std::span(copy.data(), parts.size()));
}

bool FDWriter::writeParts(std::span<struct iovec> parts) {
  std::size_t remaining = 0;
  for (struct iovec& part : parts) {
    if (part.iov_base == nullptr) part.iov_len = 0;
    remaining += part.iov_len;
  }
  if (remaining == 0) return !broken();

  dispatch::MutexLock guard(lock_);
  if (broken()) return false;

  std::size_t first = 0;  // the first part not yet written whole
  while (remaining > 0) {
    while (parts[first].iov_len == 0) ++first;
    const std::size_t count = std::min<std::size_t>(parts.size() - first, IOV_MAX);
    const ssize_t result = calls_.writev(fd_, &parts[first], static_cast<int>(count));
    if (result > 0) {
      // Partial writes continue where the descriptor stopped, even inside a part.
      auto done = static_cast<std::size_t>(result);
      remaining -= done;
      while (done > 0) {
        struct iovec& part = parts[first];
        const std::size_t taken = std::min(done, part.iov_len);
        part.iov_base = static_cast<unsigned char*>(part.iov_base) + taken;
        part.iov_len -= taken;
        done -= taken;
        if (part.iov_len == 0) ++first;
      }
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

bool FDWriter::readerGone() const {
  struct pollfd entry {};
  entry.fd = fd_;
  entry.events = POLLOUT;
  return calls_.poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0;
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
