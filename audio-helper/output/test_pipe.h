// A pipe for tests that read what a writer put on a descriptor.
//
// Threading: one test thread per end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testing_support {

// A write to a pipe without a reader fails with EPIPE instead of ending the
// test, for the life of the object.
struct IgnoredSigpipe {
  IgnoredSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
  }
  ~IgnoredSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;
  struct sigaction previous {};
};

class TestPipe {
 public:
  TestPipe() {
    int fds[2] = {-1, -1};
    if (::pipe(fds) == 0) {
      readEnd_ = fds[0];
      writeEnd_ = fds[1];
    }
  }
  ~TestPipe() {
    closeRead();
    if (writeEnd_ >= 0) ::close(writeEnd_);
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  int readEnd() const { return readEnd_; }
  int writeEnd() const { return writeEnd_; }

  void closeRead() {
    if (readEnd_ >= 0) ::close(readEnd_);
    readEnd_ = -1;
  }

  static void setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  }

  // Everything written so far, without waiting for more.
  std::string available() {
    setNonBlocking(readEnd_, true);
    std::string out;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(readEnd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    setNonBlocking(readEnd_, false);
    return out;
  }

  // Exactly `length` bytes, waiting for them (fewer only at end of file).
  std::string readExactly(std::size_t length) {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::read(readEnd_, out.data() + got, length - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // How many bytes wait in the pipe, and how many it can hold.
  std::size_t buffered() const {
    int bytes = 0;
    return ::ioctl(readEnd_, FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
  }
  std::size_t capacity() const {
    const int bytes = ::fcntl(writeEnd_, F_GETPIPE_SZ);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
  }

  // Fills the pipe to the brim with 'f' bytes; returns how many went in.
  std::size_t fill() {
    setNonBlocking(writeEnd_, true);
    const std::string chunk(4096, 'f');
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::write(writeEnd_, chunk.data(), chunk.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    setNonBlocking(writeEnd_, false);
    return total;
  }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

}  // namespace testing_support
