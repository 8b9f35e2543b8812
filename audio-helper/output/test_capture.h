// Test support: a descriptor that keeps everything written to it (an
// anonymous in-memory file), read back whole or line by line.
//
// Threading: any thread may write to the descriptor; the test's thread reads.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testing_support {

class CapturedFd {
 public:
  CapturedFd() : fd_(::memfd_create("captured", MFD_CLOEXEC)) {}
  ~CapturedFd() { ::close(fd_); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  int fd() const { return fd_; }

  // Everything written so far.
  std::string text() const {
    std::string all;
    char chunk[65536];
    off_t at = 0;
    ssize_t n = 0;
    while ((n = ::pread(fd_, chunk, sizeof chunk, at)) > 0) {
      all.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return all;
  }

  // The lines written so far, without their line feeds; a last line without
  // one is included.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    const std::string all = text();
    std::size_t at = 0;
    while (at < all.size()) {
      const std::size_t end = all.find('\n', at);
      result.push_back(all.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return result;
  }

 private:
  int fd_;
};

}  // namespace testing_support
