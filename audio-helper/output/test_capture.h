// Test support: a descriptor that keeps everything written to it (an
// anonymous in-memory file), read back whole or line by line, and the decoder
// of diagnostic lines.
//
// Threading: any thread may write to the descriptor; the test's thread reads.
#pragma once

#include <gtest/gtest.h>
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

// The diagnostic lines in `bytes`, each without its "# " and line feed; a
// line without the "# " fails the test.
inline std::vector<std::string> diagnosticLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_EQ(line.rfind("# ", 0), 0u) << line;
    lines.push_back(line.substr(2));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace testing_support
