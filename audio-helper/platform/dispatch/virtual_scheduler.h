// The virtual scheduler: while a `VirtualTime` exists, every job runs on the
// executor (executor.h), one at a time on fibers of one thread, and the
// clock moves only when the driver moves it: the test's thread
// (`runUntilIdle`, `fastForwardTo`) or, under auto-advance, the executor
// itself whenever it runs out of work and the runtime is idle.
//
// Real descriptors and signals: the event thread only marks the sources as
// due and wakes the executor, which takes their events (one `poll`) when it
// is out of work, at a virtual instant of its own choosing.
//
// Threading: one instance, made by the first `VirtualTime` and never
// destroyed (the executor's thread outlives main()); every method is called
// with `runtimeMu` held, the `Scheduler` ones from any thread, the driver's
// from the driving thread, `executorStepLocked` from the executor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>

#include "audio-helper/platform/dispatch/runtime.h"

namespace dispatch::detail {

class Executor;

// State of the virtual-time driver that exists now (owned by `VirtualTime`).
struct DriverState {
  std::chrono::milliseconds guard GUARDED_BY(runtimeMu){20000};
  VirtualTime::FailureHandler onFailure GUARDED_BY(runtimeMu);
  bool autoAdvance GUARDED_BY(runtimeMu) = false;  // the executor advances the clock whenever idle
  bool autoFailed GUARDED_BY(runtimeMu) = false;   // ... until it found a deadlock
  // While a fast-forward runs: its target. The executor advances the clock
  // through the deadlines up to it, and the driver only waits for the end.
  Time forwardTo GUARDED_BY(runtimeMu) = 0;
};

class VirtualScheduler final : public Scheduler {
 public:
  explicit VirtualScheduler(Runtime& rt);  // starts the executor's thread

  // Turns the clock virtual (at `kVirtualEpoch`) and back to real.
  void startLocked() override REQUIRES(runtimeMu);
  void stopLocked() override REQUIRES(runtimeMu);
  void runnableLocked(QueueCore& core) override REQUIRES(runtimeMu);
  void timerAddedLocked(QueueCore& /*target*/, Time /*deadline*/) override REQUIRES(runtimeMu) {
    mayBeIdleLocked();
  }
  void parkLocked(MutexLock& lock, Waiter& w) override REQUIRES(runtimeMu);
  void sourceEventLocked(ReadSourceImpl* source) override REQUIRES(runtimeMu);
  void sourceArmedLocked(ReadSourceImpl& source) override REQUIRES(runtimeMu);
  // Wakes a waiting driver (and the executor) once the runtime has settled.
  void mayBeIdleLocked() override REQUIRES(runtimeMu);
  bool settledLocked() const override REQUIRES(runtimeMu);

  Executor& executor() { return *executor_; }

  // The executor ran out of work (`looked`: it has looked at the sources
  // since it last ran a job or moved the clock): takes the sources' events,
  // moves the clock, or counts blocked calls as waiting. True when it did
  // something; false when the executor may sleep until woken.
  bool executorStepLocked(bool& looked) REQUIRES(runtimeMu);
  // The executor goes to sleep, and has woken: while auto-advance is on
  // it counts as a waiting driver (`executorSleepsLocked` says whether).
  bool executorSleepsLocked() REQUIRES(runtimeMu);
  void executorWokeLocked(bool counted) REQUIRES(runtimeMu) { driversWaiting_ -= counted ? 1 : 0; }
  // While the driver fires what is due: true, and the executor is woken
  // once the driver releases `runtimeMu`.
  bool deferExecutorWakeLocked() REQUIRES(runtimeMu);

  // The driver.
  DriverState* driver GUARDED_BY(runtimeMu) = nullptr;
  // Waits (in real time, under the guard) until the runtime is idle; false
  // after a failure.
  bool runUntilIdleLocked(MutexLock& lock, DriverState& state) REQUIRES(runtimeMu);
  // Moves the clock to `t` and fires what is due there; the executor is
  // woken after the lock is released for a moment, so that it does not wake
  // only to block on it.
  void advanceTo(Time t) REQUIRES(runtimeMu);
  void failLocked(DriverState& state, const std::string& text) REQUIRES(runtimeMu);

 private:
  // Auto-advance and fast-forward, run by the executor: moves the clock to
  // the next deadline if the runtime is idle; false when it did nothing.
  bool autoAdvanceLocked() REQUIRES(runtimeMu);
  bool driverShouldWakeLocked() REQUIRES(runtimeMu);
  // A driver waits for the runtime to change (until `limit`).
  void waitForChangeLocked(MutexLock& lock, std::chrono::steady_clock::time_point limit)
      REQUIRES(runtimeMu);

  Runtime& rt_;
  Executor* executor_;  // set once, by the constructor; never destroyed
  bool inCharge_ GUARDED_BY(runtimeMu) = false;
  std::condition_variable idleCv_;                // drivers wait here for the runtime to settle
  int driversWaiting_ GUARDED_BY(runtimeMu) = 0;  // drivers parked on `idleCv_`
  bool deferWakes_ GUARDED_BY(runtimeMu) = false;
  bool executorWakeDeferred_ GUARDED_BY(runtimeMu) = false;
};

}  // namespace dispatch::detail
