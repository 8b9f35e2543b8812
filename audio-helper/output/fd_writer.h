// A locked, all-or-nothing writer on one file descriptor that remembers for
// good when the descriptor has failed. Every byte the helper writes goes
// through one of these.
//
// Threading: any thread may call any method; one `write` call is one critical
// section, so buffers written by different threads never interleave.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

class FDWriter {
 public:
  // The caller owns `fd`; the writer never closes it.
  explicit FDWriter(int fd);

  // Writes every byte, continuing partial writes and retrying interrupted
  // ones. True when all bytes were written. A zero-length buffer touches
  // nothing and returns `!broken()`.
  bool write(const void* data, std::size_t length);
  bool write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

  bool broken() const { return broken_.load(); }
  void setBroken(bool broken) { broken_.store(broken); }
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::mutex lock_;
  std::atomic<bool> broken_{false};
};
