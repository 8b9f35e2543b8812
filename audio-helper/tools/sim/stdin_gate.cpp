#include "audio-helper/tools/sim/stdin_gate.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace scenario {

namespace {

// The gate's own descriptors sit at 10 or above, close-on-exec: never where
// the helper reads its input or writes frames, diagnostics and events, and
// never inherited by a process the helper starts.
constexpr int kLowestOwnDescriptor = 10;

int moveHigh(int fd) {
  if (fd < 0) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestOwnDescriptor);
  ::close(fd);
  return high;
}

}  // namespace

std::shared_ptr<StdinGate> StdinGate::install() {
  auto gate = std::make_shared<StdinGate>();
  int fds[2];
  const int realInput = ::fcntl(0, F_DUPFD_CLOEXEC, kLowestOwnDescriptor);
  if (realInput < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return gate;
  const int writeEnd = moveHigh(fds[1]);
  if (writeEnd < 0 || ::dup2(fds[0], 0) < 0) return gate;
  ::close(fds[0]);
  gate->writeEnd_ = writeEnd;
  // The thread is born with every signal blocked.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread([gate, realInput] { gate->copy(realInput); }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return gate;
}

void StdinGate::copy(int realInput) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(realInput, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    bool copied = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      copied =
          n > 0 && writeEnd_ >= 0 && ::write(writeEnd_, buffer, static_cast<std::size_t>(n)) == n;
    }
    if (!copied) break;
  }
  close();
}

void StdinGate::close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
  writeEnd_ = -1;
}

}  // namespace scenario
