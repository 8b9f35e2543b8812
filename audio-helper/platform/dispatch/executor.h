// The executor: while virtual time is on, every job of the runtime's queues
// runs on its one thread, each on a fiber, one at a time.
//
// What runs next is decided by one FIFO, the ready list: a queue joins it
// when it becomes runnable (it has a queued job and, if serial or main, none
// running; a concurrent queue joins once per queued job), and a suspended
// fiber joins it when its wait is granted or it must look at its deadline
// again. Nothing depends on addresses, hash order or how the OS schedules
// threads, so the same inputs give the same interleaving.
//
// A job that blocks in a simulation-aware wait suspends its fiber; the
// executor takes a fresh fiber from its pool for the next job. Fibers are
// reused across jobs; the pool only grows by as many jobs as wait at once.
//
// While a `VirtualTime` auto-advances, the executor also drives the clock:
// when it runs out of work and the runtime is idle it moves the clock to the
// next deadline itself, so a step of the simulation costs no thread switch.
//
// Threading: one instance, owned by the virtual scheduler and never
// destroyed; its thread starts with the first `VirtualTime`. Every
// `...Locked` method is called with `runtimeMu` held, from any thread;
// `suspend` only from a job on the executor. The lock is never held across
// a switch of fibers. Virtual time ends only while no job is queued or
// running, so the executor then has nothing left and sleeps.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "audio-helper/platform/dispatch/fiber.h"
#include "audio-helper/platform/dispatch/runtime.h"
#include "audio-helper/platform/dispatch/virtual_scheduler.h"

namespace dispatch::detail {

// A job running on a fiber, with the queue it belongs to.
struct FiberJob {
  Fiber fiber;
  std::shared_ptr<QueueCore> core;
  bool queued GUARDED_BY(runtimeMu) = false;  // on the ready list
};

class Executor {
 public:
  Executor(Runtime& rt, VirtualScheduler& scheduler);

  // The fiber job the calling thread is running, or null.
  static FiberJob* current();

  // `core` may have become runnable (a job was queued, or one ended).
  void offerLocked(QueueCore& core) REQUIRES(runtimeMu);
  // A suspended fiber is to run again.
  void readyLocked(FiberJob& job) REQUIRES(runtimeMu);
  // From a job on the executor: parks its fiber until `readyLocked`.
  void suspend() REQUIRES(runtimeMu);

  // Nothing on the ready list.
  bool settledLocked() const REQUIRES(runtimeMu) { return ready_.empty(); }

  // Wakes the executor if it sleeps (a driver's change to look at).
  void wakeLocked() REQUIRES(runtimeMu);
  // The wake `wakeLocked` deferred, from outside the lock.
  void notify() { cv_.notify_one(); }

 private:
  struct Entry {
    std::shared_ptr<QueueCore> core;  // a queue to take a job from, or
    FiberJob* job = nullptr;          // a suspended fiber to resume
  };

  void main();
  void startLocked(const std::shared_ptr<QueueCore>& core) REQUIRES(runtimeMu);
  void runLocked(FiberJob& job) REQUIRES(runtimeMu);
  void sleepLocked(MutexLock& lock) REQUIRES(runtimeMu);

  Runtime& rt_;
  VirtualScheduler& scheduler_;
  std::deque<Entry> ready_ GUARDED_BY(runtimeMu);
  std::vector<std::unique_ptr<FiberJob>> pool_
      GUARDED_BY(runtimeMu);  // fibers free for the next job
  std::condition_variable cv_;
  bool sleeping_ GUARDED_BY(runtimeMu) = false;
};

}  // namespace dispatch::detail
