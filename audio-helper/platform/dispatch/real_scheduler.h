// The real scheduler: jobs run on real threads, timers fire on the real
// clock.
//
//   - A serial queue gets one worker thread of its own, started when a job
//     arrives and ended when the queue has drained and no `Queue` object
//     refers to it any more. The worker fires its own queue's timers: it
//     sleeps until the queue's next timer and fires what is due when it
//     wakes and before each job, so a tick wakes one thread.
//   - A global (concurrent) queue has a pool that grows while jobs wait and
//     no worker is free.
//   - The main queue is served by the thread in `dispatchMain()`.
//   - The clock thread fires the other timers: those of concurrent queues,
//     of the main queue and of serial queues without a worker.
//
// While virtual time runs, the scheduler is not in charge: its threads
// stay parked (a serial worker whose queue is released still ends) and take
// no job and fire no timer.
//
// Threading: one instance, owned by the `Runtime` and never destroyed; the
// `Scheduler` methods are called with `runtimeMu` held from any thread;
// `serveMain` from the main thread only.
#pragma once

#include <memory>
#include <vector>

#include "audio-helper/platform/dispatch/runtime.h"

namespace dispatch::detail {

class RealScheduler final : public Scheduler {
 public:
  explicit RealScheduler(Runtime& rt);  // starts the clock thread

  void startLocked() override REQUIRES(runtimeMu);
  void stopLocked() override REQUIRES(runtimeMu);
  void runnableLocked(QueueCore& core) override REQUIRES(runtimeMu);
  bool postLocked(QueueCore& core, Job job) override REQUIRES(runtimeMu);
  void timerAddedLocked(QueueCore& target, Time deadline) override REQUIRES(runtimeMu);
  void parkLocked(MutexLock& lock, Waiter& w) override REQUIRES(runtimeMu);
  void sourceEventLocked(ReadSourceImpl* source) override REQUIRES(runtimeMu);
  void sourceArmedLocked(ReadSourceImpl& /*source*/) override REQUIRES(runtimeMu) {}
  void mayBeIdleLocked() override REQUIRES(runtimeMu) {}
  bool settledLocked() const override REQUIRES(runtimeMu) { return true; }

  [[noreturn]] void serveMain();

 private:
  // In charge: the one reading of the mode this scheduler makes. Its threads
  // ask it before they take a job (`workerMayRunLocked`) or fire a timer
  // (`timerDueLocked`), and out of charge they sleep.
  bool inChargeLocked() const REQUIRES(runtimeMu) { return inCharge_; }
  // Starts the workers `core`'s queued jobs need; true when a worker
  // already there must be woken instead.
  bool serveLocked(QueueCore& core) REQUIRES(runtimeMu);
  // Wakes a worker of `core` now, or once the firing thread releases the lock.
  void wakeWorkerLocked(QueueCore& core) REQUIRES(runtimeMu);
  // A worker of `core` may take its next job: a serial queue runs one at a time.
  bool workerMayRunLocked(const QueueCore& core) const REQUIRES(runtimeMu);
  // A serial queue's timers are fired by its worker, not the clock thread.
  bool workerTimedLocked(const QueueCore& core) const REQUIRES(runtimeMu);
  void workerMain(const std::shared_ptr<QueueCore>& core);
  void runOneLocked(QueueCore& core) REQUIRES(runtimeMu);
  // A serial worker fires its queue's timers that are due.
  void fireOwnDue(QueueCore& core) REQUIRES(runtimeMu);
  // A worker without a job sleeps until one comes (a serial one at most
  // until its queue's next timer).
  void parkWorkerLocked(MutexLock& lock, QueueCore& core) REQUIRES(runtimeMu);
  // The earliest deadline the worker of `worker`, or the clock thread for
  // null, must wake for and fire (kForever: none).
  Time timerDueLocked(const QueueCore* worker) const REQUIRES(runtimeMu);
  void clockMain();
  // Fires what is due at `t`, then wakes the workers that got jobs after
  // releasing `runtimeMu` for a moment, so that they do not wake only to
  // block on it while this thread fires the rest.
  void fireDue(Time t) REQUIRES(runtimeMu);

  Runtime& rt_;
  bool inCharge_ GUARDED_BY(runtimeMu) = true;
  std::condition_variable clockCv_;  // the clock thread waits here for the next deadline
  // The deadline the clock thread sleeps to (kForever: none); 0 while it is
  // awake, when it looks at the timers before it sleeps again.
  Time clockSleepsUntil_ GUARDED_BY(runtimeMu) = 0;
  // While `fireDue` runs: the workers to wake once it releases the lock,
  // held by shared pointer since a queue may die in that moment.
  bool firing_ GUARDED_BY(runtimeMu) = false;
  std::vector<std::shared_ptr<QueueCore>> deferredWakes_ GUARDED_BY(runtimeMu);
};

}  // namespace dispatch::detail
