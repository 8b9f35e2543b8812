// Timer, read and signal sources: the runtime's hooks into them and the
// functions that make them.
#include <pthread.h>

#include "audio-helper/platform/dispatch/sources.h"

namespace dispatch {

using detail::runtimeMu;
namespace detail {

// timers.cpp includes only runtime.h, so it reaches timer and read sources through these
// forwarding functions rather than their methods.
void timerFireLocked(TimerSourceImpl& timer, Time deadline, Time t) REQUIRES(runtimeMu) {
  timer.fireLocked(deadline, t);
}

void timerForgetLocked(TimerSourceImpl& timer) REQUIRES(runtimeMu) { timer.forgetLocked(); }

// addTimerLocked uses this to charge a timer source's entry to its target queue's timerCount.
QueueCore& timerCoreLocked(TimerSourceImpl& timer) REQUIRES(runtimeMu) {
  return timer.coreLocked();
}

void sourceReadableLocked(ReadSourceImpl& source) REQUIRES(runtimeMu) { source.readableLocked(); }

bool sourceReadyLocked(const ReadSourceImpl& source) REQUIRES(runtimeMu) {
  return source.readyLocked();
}

}  // namespace detail

std::shared_ptr<TimerSource> makeTimerSource(QueuePtr queue) {
  return std::make_shared<detail::TimerSourceImpl>(std::move(queue));
}

std::shared_ptr<ReadSource> makeReadSource(int fd, QueuePtr queue) {
  return std::make_shared<detail::ReadSourceImpl>(fd, std::move(queue));
}

void noteSourceEvent() {
  auto& rt = detail::Runtime::get();
  MutexLock g(runtimeMu);
  rt.sourceEventsDue = true;
}

std::shared_ptr<SignalSource> makeSignalSource(int signo, QueuePtr queue) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  // Blocks the signal on the calling thread first, so it stays pending for the runtime's signalfd
  // to read instead of taking its default action; threads started later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  auto source = std::make_shared<detail::SignalSourceImpl>(signo, std::move(queue));
  auto& rt = detail::Runtime::get();
  MutexLock g(runtimeMu);
  rt.watchSignalLocked(signo);
  // Kept by plain pointer; cancelledLocked, which the destructor reaches through cancel, erases it
  // from this list.
  rt.signalSources.push_back(source.get());
  return source;
}

}  // namespace dispatch
