#include "audio-helper/cli/process_start.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace cli {

namespace {

constexpr int kEventsDescriptor = 3;

[[maybe_unused]] bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

sigset_t stopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : kStopSignals) sigaddset(&stops, signo);
  return stops;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

}  // namespace

void startProcess() {
  holdStopSignals();
  reserveStandardDescriptors();
}

void holdStopSignals() {
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void releaseStopSignals() {
  assert(onMainThread());
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void reserveStandardDescriptors() {
  assert(onMainThread());
  // Descriptors are made lowest first: each open lands on the closed one it
  // is meant for, since every lower one is open by then.
  for (int fd = 0; fd <= kEventsDescriptor; ++fd) {
    if (isOpen(fd)) continue;
    const int flags = fd == 0 ? O_RDONLY : O_WRONLY | (fd == kEventsDescriptor ? O_CLOEXEC : 0);
    [[maybe_unused]] const int made = ::open("/dev/null", flags);
    assert(made < 0 || made == fd);
  }
}

}  // namespace cli
