// Semaphores and latches: the simulation-aware waits jobs may block in.
#include <algorithm>
#include <deque>

#include "audio-helper/platform/dispatch/runtime.h"

namespace dispatch {

using detail::runtimeMu;

using detail::Runtime;
using detail::Waiter;

// Guarded by `runtimeMu`. A signal hands its count straight to the oldest
// waiter, so a woken waiter never has to compete for it.
struct Semaphore::State {
  long count GUARDED_BY(runtimeMu) = 0;
  std::deque<Waiter*> waiters GUARDED_BY(runtimeMu);
};

Semaphore::Semaphore(long initial) : state_(std::make_unique<State>()) { state_->count = initial; }

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  Runtime& rt = Runtime::get();
  MutexLock g(runtimeMu);
  while (!state_->waiters.empty()) {
    Waiter* w = state_->waiters.front();
    state_->waiters.pop_front();
    if (!w->done) {
      rt.wakeLocked(*w, true);
      return;
    }
  }
  ++state_->count;
}

bool Semaphore::wait(Time deadline) {
  Runtime& rt = Runtime::get();
  MutexLock lock(runtimeMu);
  if (state_->count > 0) {
    --state_->count;
    return true;
  }
  if (deadline != kForever && now() >= deadline) return false;
  Waiter w;
  w.deadline = deadline;
  state_->waiters.push_back(&w);
  rt.waitLocked(lock, w);
  if (w.granted) return true;  // `signal` took it off the list (and may be gone by now)
  auto& list = state_->waiters;
  list.erase(std::remove(list.begin(), list.end(), &w), list.end());
  return false;
}

void Semaphore::wait() {
  (void)wait(kForever);  // a deadline that never passes: the wait only ends with a count
}

// Guarded by `runtimeMu`.
struct Latch::State {
  bool released GUARDED_BY(runtimeMu) = false;
  std::deque<Waiter*> waiters GUARDED_BY(runtimeMu);
};

Latch::Latch() : state_(std::make_unique<State>()) {}

Latch::~Latch() = default;

void Latch::release() {
  Runtime& rt = Runtime::get();
  MutexLock g(runtimeMu);
  state_->released = true;
  for (Waiter* w : state_->waiters) rt.wakeLocked(*w, true);
  state_->waiters.clear();
}

bool Latch::isReleased() const {
  MutexLock g(runtimeMu);
  return state_->released;
}

void Latch::wait() {
  Runtime& rt = Runtime::get();
  MutexLock lock(runtimeMu);
  if (state_->released) return;
  Waiter w;
  state_->waiters.push_back(&w);
  rt.waitLocked(lock, w);
}

}  // namespace dispatch
