#include "audio-helper/tools/sim/stdin_gate.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace scenario {

std::shared_ptr<StdinGate> StdinGate::install() {
  auto gate = std::make_shared<StdinGate>();
  int fds[2];
  const int realInput = ::dup(0);
  if (realInput < 0 || ::pipe2(fds, O_CLOEXEC) != 0 || ::dup2(fds[0], 0) < 0) return gate;
  ::close(fds[0]);
  gate->writeEnd_ = fds[1];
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
