// The event thread: epoll over the read sources' descriptors and one
// signalfd for the signal sources. It hands what it sees to the scheduler in
// charge and runs no handler.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio-helper/platform/dispatch/sources.h"

namespace dispatch::detail {

void Runtime::startEventThread() {
  sigemptyset(&arrivedSignals);
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  signalFd = signalfd(-1, &none, SFD_NONBLOCK | SFD_CLOEXEC);
  if (epollFd < 0 || signalFd < 0) fatal(std::string("event thread: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, signalFd, &ev) != 0) {
    fatal(std::string("event thread: ") + std::strerror(errno));
  }
  startThread("dispatch.events", [this] { eventMain(); }).detach();
}

void Runtime::eventMain() {
  epoll_event events[32];
  for (;;) {
    // Waiting here is the runtime's own business: it holds no virtual time.
    int n = epoll_wait(epollFd, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("epoll_wait: ") + std::strerror(errno));
    }
    MutexLock g(runtimeMu);
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[i].data.u64;
      if (id == 0) {
        drainSignalsLocked();
      } else if (auto it = readSources.find(id); it != readSources.end()) {
        scheduler_->sourceEventLocked(it->second);
      }
    }
    // A driver may have seen this event pending; if the handler went to a
    // queue that cannot run it now, nothing else would tell the driver.
    scheduler_->mayBeIdleLocked();
  }
}

void Runtime::drainSignalsLocked() {
  signalfd_siginfo info{};
  while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    sigaddset(&arrivedSignals, static_cast<int>(info.ssi_signo));
  }
  scheduler_->sourceEventLocked(nullptr);
}

void Runtime::deliverSignalsLocked() {
  for (SignalSourceImpl* source : signalSources) {
    if (sigismember(&arrivedSignals, source->signalNumber()) == 1) source->deliveredLocked();
  }
  sigemptyset(&arrivedSignals);
}

void Runtime::takeSourceEventsLocked() {
  // One poll for every armed descriptor and the signalfd.
  sourceEventsDue = false;
  polled_.clear();
  polledSources_.clear();
  for (const auto& [id, source] : readSources) {
    if (!source->armedLocked()) continue;
    polled_.push_back(source->pollEntry());
    polledSources_.push_back(source);
  }
  if (!signalSources.empty()) polled_.push_back(pollfd{signalFd, POLLIN, 0});
  if (polled_.empty() || poll(polled_.data(), polled_.size(), 0) <= 0) {
    deliverSignalsLocked();  // any the event thread read
    return;
  }
  for (std::size_t i = 0; i < polledSources_.size(); ++i) {
    if (ReadSourceImpl::readable(polled_[i])) polledSources_[i]->readableLocked();
  }
  if (!signalSources.empty() && polled_.back().revents != 0) drainSignalsLocked();
  deliverSignalsLocked();
}

void Runtime::watchSignalLocked(int signo) {
  if (sigismember(&watchedSignals, signo) == 1) return;
  sigaddset(&watchedSignals, signo);
  if (signalfd(signalFd, &watchedSignals, SFD_NONBLOCK | SFD_CLOEXEC) < 0) {
    fatal(std::string("signalfd: ") + std::strerror(errno));
  }
  if (mainRunning && !pthread_equal(pthread_self(), mainThread)) {
    // The main thread sits in dispatchMain with the signal unblocked: block it
    // there too, or a signal set to ignored would be discarded at once. It
    // does so itself (in virtual time the main queue's jobs run elsewhere).
    mainMaskStale = true;
    mainCore->cv.notify_all();
  }
}

bool Runtime::sourcesReadyLocked() {
  for (const auto& [id, source] : readSources) {
    if (source->readyLocked()) return true;
  }
  if (signalSources.empty()) return false;
  for (SignalSourceImpl* source : signalSources) {
    if (source->liveLocked() && sigismember(&arrivedSignals, source->signalNumber()) == 1) {
      return true;
    }
  }
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (SignalSourceImpl* source : signalSources) {
    if (source->liveLocked() && sigismember(&pending, source->signalNumber()) == 1) return true;
  }
  return false;
}

bool Runtime::sourcesArmedLocked() const {
  if (!readSources.empty()) return true;
  for (SignalSourceImpl* source : signalSources) {
    if (source->liveLocked()) return true;
  }
  return false;
}

}  // namespace dispatch::detail
