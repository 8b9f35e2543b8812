// The virtual-time driver.
#include "audio-helper/platform/dispatch/virtual_time.h"

#include <algorithm>
#include <vector>

#include "audio-helper/platform/dispatch/executor.h"
#include "audio-helper/platform/dispatch/runtime.h"

namespace dispatch {

using detail::runtimeMu;

using detail::DriverState;
using detail::Runtime;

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

struct VirtualTime::State : DriverState {};

VirtualTime::VirtualTime() : state_(std::make_unique<State>()) {
  Runtime& rt = Runtime::get();
  MutexLock g(runtimeMu);
  if (rt.driver != nullptr) detail::fatal("only one VirtualTime may exist at a time");
  rt.driver = state_.get();
  detail::gVirtualNow.store(kVirtualEpoch, std::memory_order_release);
  detail::gVirtualMode.store(true, std::memory_order_release);
  rt.enterVirtualLocked();
  rt.clockCv.notify_all();
}

VirtualTime::~VirtualTime() {
  stopAutoAdvance();
  Runtime& rt = Runtime::get();
  std::vector<detail::TimerEntry> dropped;  // destroyed after the lock is released
  MutexLock g(runtimeMu);
  // Deadlines on the virtual clock mean nothing on the real one: drop them
  // rather than fire them all at once into whatever the test left behind.
  rt.dropTimersLocked(dropped);
  detail::gVirtualMode.store(false, std::memory_order_release);
  rt.driver = nullptr;
  rt.clockCv.notify_all();
  rt.leaveVirtualLocked();
}

Time VirtualTime::now() const { return dispatch::now(); }

void VirtualTime::runUntilIdle() {
  Runtime& rt = Runtime::get();
  MutexLock lock(runtimeMu);
  rt.runUntilIdleLocked(lock, *state_);
}

void VirtualTime::fastForwardBy(Duration d) {
  Time start = now();
  Time add = d.count() > 0 ? static_cast<Time>(d.count()) : 0;
  fastForwardTo(add > kForever - start ? kForever : start + add);
}

void VirtualTime::fastForwardTo(Time t) {
  Runtime& rt = Runtime::get();
  MutexLock lock(runtimeMu);
  // The executor steps through the deadlines up to `t` itself, so a step
  // costs no switch to this thread and back; this thread takes the steps
  // the executor cannot (a real worker was the last to finish).
  state_->forwardTo = std::max<Time>(t, 1);
  rt.executorLocked().wakeLocked();
  bool reached = true;
  for (;;) {
    if (!rt.runUntilIdleLocked(lock, *state_)) {
      reached = false;
      break;
    }
    Time next = rt.nextDeadlineLocked();
    if (next > t) break;
    rt.advanceTo(next);
  }
  state_->forwardTo = 0;
  if (reached) rt.advanceTo(t);
}

void VirtualTime::startAutoAdvance() {
  Runtime& rt = Runtime::get();
  MutexLock g(runtimeMu);
  if (state_->autoAdvance) return;
  state_->autoAdvance = true;
  state_->autoFailed = false;
  rt.executorLocked().wakeLocked();  // the executor drives from now on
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
