// A locked, all-or-nothing writer on one file descriptor that remembers for
// good when the descriptor has failed. Every byte the helper writes goes
// through one of these.
//
// A descriptor that is non-blocking and full (EAGAIN) is waited on with
// poll() until it is writable again; the wait happens inside the write's
// critical section, exactly like a blocking write to a full pipe would.
//
// Threading: any thread may call any method; one `write` call is one critical
// section, so buffers written by different threads never interleave.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "audio-helper/platform/dispatch/mutex.h"

class FDWriter {
 public:
  // The two system calls the writer makes. Tests replace them to script
  // results or to watch the real calls go by.
  struct SystemCalls {
    std::function<ssize_t(int fd, const struct iovec* parts, int count)> writev;
    std::function<int(struct pollfd* fds, nfds_t count, int timeoutMs)> poll;
    static SystemCalls real();
  };

  // The caller owns `fd`; the writer never closes it.
  explicit FDWriter(int fd);
  FDWriter(int fd, SystemCalls calls);

  // Writes every byte, continuing partial writes and retrying interrupted
  // ones. True when all bytes were written. A zero-length buffer touches
  // nothing and returns `!broken()`.
  [[nodiscard]] bool write(const void* data, std::size_t length);
  [[nodiscard]] bool write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

  // Writes the parts one after another as gathered writes in one critical
  // section, so they reach the descriptor together (a frame's header and
  // samples, or a run of frames). The same rules as above. Empty parts are
  // passed over. The first form takes at most `kMaxParts`; the second uses
  // `parts` up: they are advanced past what was written.
  static constexpr std::size_t kMaxParts = 4;
  [[nodiscard]] bool write(std::initializer_list<struct iovec> parts);
  [[nodiscard]] bool writeParts(std::span<struct iovec> parts);

  bool broken() const { return broken_.load(); }
  void setBroken(bool broken) { broken_.store(broken); }
  int fd() const { return fd_; }

 private:
  // Waits until `fd_` can take more bytes. False when the wait itself fails.
  bool awaitWritable();

  const int fd_;
  const SystemCalls calls_;
  dispatch::Mutex lock_;  // one write at a time on `fd_`
  std::atomic<bool> broken_{false};
};
