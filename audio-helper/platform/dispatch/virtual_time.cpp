// The virtual-time driver.
#include "audio-helper/platform/dispatch/virtual_time.h"

#include <algorithm>
#include <vector>

#include "audio-helper/platform/dispatch/executor.h"
#include "audio-helper/platform/dispatch/real_scheduler.h"
#include "audio-helper/platform/dispatch/virtual_scheduler.h"

namespace dispatch {

using detail::runtimeMu;

using detail::Runtime;
using detail::VirtualScheduler;

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

std::string BusyReport::describe() const {
  return "busy queues: " + joined(busyQueues) +
         "; queues waiting in simulation-aware waits: " + joined(blockedWaiters) +
         "; timers pending: " + (timersPending ? "yes" : "no");
}

struct VirtualTime::State : detail::DriverState {};

VirtualTime::VirtualTime() : state_(std::make_unique<State>()) {
  Runtime& rt = Runtime::get();
  MutexLock lock(runtimeMu);
  VirtualScheduler& vs = rt.virtualSchedulerLocked();
  if (vs.driver != nullptr) detail::fatal("only one VirtualTime may exist at a time");
  rt.handOverLocked(lock, vs);
  vs.driver = state_.get();
}

VirtualTime::~VirtualTime() {
  stopAutoAdvance();
  Runtime& rt = Runtime::get();
  std::vector<detail::TimerEntry> dropped;  // destroyed after the lock is released
  MutexLock lock(runtimeMu);
  // Deadlines on the virtual clock mean nothing on the real one: drop them
  // rather than fire them all at once into whatever the test left behind.
  rt.dropTimersLocked(dropped);
  rt.handOverLocked(lock, rt.real());
  rt.virtualSchedulerLocked().driver = nullptr;
}

Time VirtualTime::now() const { return dispatch::now(); }

void VirtualTime::runUntilIdle() {
  MutexLock lock(runtimeMu);
  Runtime::get().virtualSchedulerLocked().runUntilIdleLocked(lock, *state_);
}

void VirtualTime::fastForwardBy(Duration d) {
  Time start = now();
  Time add = d.count() > 0 ? static_cast<Time>(d.count()) : 0;
  fastForwardTo(add > kForever - start ? kForever : start + add);
}

void VirtualTime::fastForwardTo(Time t) {
  Runtime& rt = Runtime::get();
  MutexLock lock(runtimeMu);
  VirtualScheduler& vs = rt.virtualSchedulerLocked();
  // The executor steps through the deadlines up to `t` itself, so a step
  // costs no switch to this thread and back; this thread takes the steps
  // the executor cannot (a real worker was the last to finish).
  state_->forwardTo = std::max<Time>(t, 1);
  vs.executor().wakeLocked();
  bool reached = true;
  for (;;) {
    if (!vs.runUntilIdleLocked(lock, *state_)) {
      reached = false;
      break;
    }
    Time next = rt.nextDeadlineLocked();
    if (next > t) break;
    vs.advanceTo(next);
  }
  state_->forwardTo = 0;
  if (reached) vs.advanceTo(t);
}

void VirtualTime::startAutoAdvance() {
  MutexLock g(runtimeMu);
  if (state_->autoAdvance) return;
  state_->autoAdvance = true;
  state_->autoFailed = false;
  Runtime::get()
      .virtualSchedulerLocked()
      .executor()
      .wakeLocked();  // the executor drives from now on
}

void VirtualTime::stopAutoAdvance() {
  MutexLock g(runtimeMu);
  state_->autoAdvance = false;
}

void VirtualTime::setRealTimeGuard(std::chrono::milliseconds guard) {
  MutexLock g(runtimeMu);
  state_->guard = guard;
}

void VirtualTime::setFailureHandler(FailureHandler handler) {
  MutexLock g(runtimeMu);
  state_->onFailure = std::move(handler);
}

BusyReport VirtualTime::report() const {
  Runtime& rt = Runtime::get();
  MutexLock g(runtimeMu);
  return rt.reportLocked();
}

}  // namespace dispatch
