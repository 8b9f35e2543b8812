// Virtual time for tests and the simulated helper.
//
// While a `VirtualTime` exists the runtime's clock (`dispatch::now()`) is
// virtual: it starts at `kVirtualEpoch` and moves only when the driver moves
// it. Timers, `asyncAfter`, semaphore deadlines and every reading of the
// helper's clock follow it.
//
// Execution: while it exists, every job of every queue (the main queue's
// once `dispatchMain` runs) runs on one executor thread, one at a time, in a
// fixed order: queues run in the order they became runnable, and timers due
// at one deadline fire in the order they were set. A job that blocks in a
// simulation-aware wait (`Semaphore::wait`, `Latch::wait`, `Queue::sync` onto
// another queue) suspends on its own stack (a fiber) and the next job runs;
// it resumes, as a job of its queue, once its wait ends. So the same inputs
// give the same interleaving, and a step of the clock costs no thread
// switch. A job in a real system call holds the executor, and with it every
// other job, until the call returns, unless it makes the call through
// `dispatch::blocking` (dispatch.h). Threads outside the runtime (a test's
// thread, a program's own threads, the runtime's event thread) stay real.
//
// Quiescence: the runtime is idle when no job is queued or running, except
// jobs blocked in a simulation-aware wait. A job inside a real system call
// (a read on a pipe, a write to a full pipe) counts as busy, so virtual
// time holds still while real input and output is under way.
//
// Threading: the driver methods are called from the test's thread (never
// from a job of the runtime; `startAutoAdvance` may also be called from a
// job). One `VirtualTime` may exist at a time; create it before the queues
// and sources of the test and destroy it after them. It starts only while
// no job is queued or running, and ends only while the runtime is idle (it
// waits a moment for jobs that are returning, then aborts naming the busy
// queues), so no job's thread or fiber changes hands. Destroying it returns
// the runtime to real time: what still waits for a virtual deadline
// (`asyncAfter` jobs, timer sources' next firings, the deadlines of jobs
// left parked in a wait) is dropped; a job left parked resumes on the
// executor if its wait is ever granted; a thread outside the runtime that
// waits on a semaphore with a deadline then times out on the real clock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "audio-helper/platform/dispatch/dispatch.h"

namespace dispatch {

// The virtual clock's reading when a `VirtualTime` starts: a non-zero value,
// since 0 means "never" throughout the helper.
inline constexpr Time kVirtualEpoch = 1'000'000'000'000ull;  // 1000 s

// What is keeping the runtime from becoming idle, for reports.
struct BusyReport {
  // Labels of queues that can make progress: a job runs outside a
  // simulation-aware wait, or a queued job is free to start (jobs queued
  // behind a job that waits do not count).
  std::vector<std::string> busyQueues;
  // Labels of queues whose job sits in a simulation-aware wait.
  std::vector<std::string> blockedWaiters;
  // A timer, an `asyncAfter` job or a wait's deadline lies ahead.
  bool timersPending = false;
  std::string describe() const;
};

class VirtualTime {
 public:
  VirtualTime();
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  Time now() const;

  // Waits (in real time) until the runtime is idle, without moving the
  // clock. If it is not idle within the real-time guard, the test fails
  // with a report that names the busy queues (and aborts in programs).
  void runUntilIdle();

  // Runs until idle; then repeatedly jumps to the next deadline not after
  // `now() + d`, fires every timer and wait due at that deadline together,
  // and runs until idle again. Ends with the clock at exactly `now() + d`.
  void fastForwardBy(Duration d);
  void fastForwardTo(Time t);

  // Whole-program driving: the executor advances the clock to the next
  // deadline whenever the runtime is idle. If threads sit in
  // simulation-aware waits with no deadline and no timer is pending, that is
  // a deadlock: the report goes to standard error and the process aborts.
  void startAutoAdvance();
  void stopAutoAdvance();

  // The real-time guard for `runUntilIdle` (default 20 s).
  void setRealTimeGuard(std::chrono::milliseconds guard);

  // What happens on a failure (the guard ran out, or auto-advance found a
  // deadlock): the handler gets the report. The default prints it on standard
  // error and aborts. After a handler that returns, the driver call that
  // failed returns at once with the clock where it was, and auto-advance
  // stops advancing.
  using FailureHandler = std::function<void(const std::string& report)>;
  void setFailureHandler(FailureHandler handler);

  // What the runtime is doing now.
  BusyReport report() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dispatch
