#include "audio-helper/platform/dispatch/virtual_scheduler.h"

#include <utility>

#include "audio-helper/platform/dispatch/executor.h"

namespace dispatch::detail {

VirtualScheduler::VirtualScheduler(Runtime& rt) : rt_(rt), executor_(new Executor(rt, *this)) {}

void VirtualScheduler::startLocked() {
  inCharge_ = true;
  gVirtualNow.store(kVirtualEpoch, std::memory_order_release);
  gVirtualMode.store(true, std::memory_order_release);
  rt_.sourceEventsDue = true;  // what real time left readable
}

void VirtualScheduler::stopLocked() {
  inCharge_ = false;
  gVirtualMode.store(false, std::memory_order_release);
}

void VirtualScheduler::runnableLocked(QueueCore& core) { executor_->offerLocked(core); }

void VirtualScheduler::parkLocked(MutexLock& lock, Waiter& w) {
  lock.wait(w.cv);  // the driver wakes it at its deadline
}

void VirtualScheduler::sourceEventLocked(ReadSourceImpl* /*source*/) {
  // The executor posts the handler, at a point of its own choosing: after
  // the jobs of the present instant.
  rt_.sourceEventsDue = true;
  executor_->wakeLocked();
}

void VirtualScheduler::sourceArmedLocked(ReadSourceImpl& source) {
  // A descriptor readable already fires now, behind the job that armed it,
  // as soon as the event thread would have.
  if (sourceReadyLocked(source)) sourceReadableLocked(source);
}

bool VirtualScheduler::settledLocked() const { return executor_->settledLocked(); }

bool VirtualScheduler::driverShouldWakeLocked() {
  // Only a driver that waits, and only once the runtime has settled: a hop
  // from queue to queue leaves no job running for a moment, and waking the
  // driver there would cost a switch of threads for nothing.
  return driversWaiting_ > 0 && rt_.idleLocked();
}

void VirtualScheduler::mayBeIdleLocked() {
  if (!driverShouldWakeLocked()) return;
  idleCv_.notify_all();
  executor_->wakeLocked();
}

bool VirtualScheduler::executorStepLocked(bool& looked) {
  if (!inCharge_) return false;
  if (rt_.sourceEventsDue) {
    rt_.takeSourceEventsLocked();
    looked = true;
    if (!executor_->settledLocked()) return true;
  }
  if (autoAdvanceLocked()) {
    looked = false;
    return true;
  }
  if (!looked) {
    rt_.sourceEventsDue = true;  // one look before sleeping
    return true;
  }
  // A blocking call that stops holding the clock may leave the runtime idle.
  return rt_.countBlockedLocked();
}

bool VirtualScheduler::executorSleepsLocked() {
  mayBeIdleLocked();  // the executor has settled
  const bool driving = driver != nullptr && driver->autoAdvance;
  driversWaiting_ += driving ? 1 : 0;
  return driving;
}

bool VirtualScheduler::deferExecutorWakeLocked() {
  if (deferWakes_) executorWakeDeferred_ = true;
  return deferWakes_;
}

bool VirtualScheduler::autoAdvanceLocked() {
  DriverState* state = driver;
  if (state == nullptr || (!state->autoAdvance && state->forwardTo == 0) || state->autoFailed) {
    return false;
  }
  // The executor takes the sources' events itself, when they may have some.
  if (!rt_.idleLocked(true)) return false;
  Time next = rt_.nextDeadlineLocked();
  Time limit = state->autoAdvance ? kForever : state->forwardTo;
  if (next != kForever && next <= limit) {
    rt_.advanceClockLocked(next);
    return true;
  }
  if (!state->autoAdvance) return false;      // the fast-forward's driver takes it from here
  if (!rt_.deadlockedLocked()) return false;  // until a job, a timer or a source changes something
  state->autoFailed = true;
  failLocked(*state,
             "virtual time: deadlock: jobs wait with no deadline, no timer is pending and no "
             "source can wake them; " +
                 rt_.reportLocked().describe());
  return true;
}

void VirtualScheduler::waitForChangeLocked(MutexLock& lock,
                                           std::chrono::steady_clock::time_point limit) {
  ++driversWaiting_;
  lock.waitUntil(idleCv_, limit);
  --driversWaiting_;
}

void VirtualScheduler::advanceTo(Time t) {
  deferWakes_ = true;
  rt_.advanceClockLocked(t);
  deferWakes_ = false;
  if (!std::exchange(executorWakeDeferred_, false)) return;
  runtimeMu.unlock();
  executor_->notify();
  runtimeMu.lock();
}

void VirtualScheduler::failLocked(DriverState& state, const std::string& text) {
  VirtualTime::FailureHandler handler = state.onFailure;
  runtimeMu.unlock();
  if (handler) {
    handler(text);
  } else {
    fatal(text);
  }
  runtimeMu.lock();
}

bool VirtualScheduler::runUntilIdleLocked(MutexLock& lock, DriverState& state) {
  auto limit = std::chrono::steady_clock::now() + state.guard;
  Time seen = gVirtualNow.load(std::memory_order_relaxed);
  while (!rt_.idleLocked()) {
    waitForChangeLocked(lock, limit);
    Time reading = gVirtualNow.load(std::memory_order_relaxed);
    if (reading != seen) {
      // The executor moved the clock for a fast-forward: progress, so the
      // guard starts again.
      seen = reading;
      limit = std::chrono::steady_clock::now() + state.guard;
      continue;
    }
    if (std::chrono::steady_clock::now() >= limit && !rt_.idleLocked()) {
      failLocked(state, "virtual time: the runtime is still busy after " +
                            std::to_string(state.guard.count()) + " ms of real time; " +
                            rt_.reportLocked().describe());
      return false;
    }
  }
  return true;
}

}  // namespace dispatch::detail
