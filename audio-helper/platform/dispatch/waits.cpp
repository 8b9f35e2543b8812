// Simulation-aware waits: a thread or a job parked in a semaphore, a latch,
// a `sync` or a blocking call. The core keeps the list (for deadlines and
// the idle rule); the scheduler in charge decides how the waiter parks.
#include <algorithm>

#include "audio-helper/platform/dispatch/executor.h"
#include "audio-helper/platform/dispatch/runtime.h"
#include "audio-helper/platform/dispatch/virtual_scheduler.h"

namespace dispatch::detail {

void Runtime::waitLocked(MutexLock& lock, Waiter& w) {
  waiters_.push_back(&w);
  w.fiber = Executor::current();
  w.core = currentCore();
  if (w.core != nullptr && w.graceEnds == 0) countLocked(w);
  while (!w.done) {
    if (w.deadline != kForever && now() >= w.deadline) {
      wakeLocked(w, false);
      break;
    }
    if (w.fiber != nullptr) {
      virtual_->executor().suspend();  // until granted or roused
    } else {
      scheduler_->parkLocked(lock, w);
    }
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
}

void Runtime::countLocked(Waiter& w) {
  w.counted = true;
  ++waiting_;
  ++w.core->waiting;
  scheduler_->mayBeIdleLocked();
}

void Runtime::wakeLocked(Waiter& w, bool granted) {
  if (w.done) return;
  w.done = true;
  w.granted = granted;
  // The job holds time again from this moment, before its thread wakes, so a
  // driver never sees the runtime idle in between.
  if (w.counted) {
    w.counted = false;
    --waiting_;
    --w.core->waiting;
  }
  rouseLocked(w);
}

void Runtime::rouseLocked(Waiter& w) {
  if (w.fiber != nullptr) {
    virtual_->executor().readyLocked(*w.fiber);
  } else {
    w.cv.notify_one();
  }
}

bool Runtime::countBlockedLocked() {
  if (blockingCalls == 0) return false;
  const Time t = monotonicNow();
  bool counted = false;
  for (Waiter* w : waiters_) {
    if (w->graceEnds != 0 && !w->done && !w->counted && w->graceEnds <= t) {
      countLocked(*w);
      counted = true;
    }
  }
  return counted;
}

Time Runtime::graceEndLocked() const {
  Time next = kForever;
  if (blockingCalls == 0) return next;
  for (const Waiter* w : waiters_) {
    if (w->graceEnds != 0 && !w->done && !w->counted) next = std::min(next, w->graceEnds);
  }
  return next;
}

}  // namespace dispatch::detail
