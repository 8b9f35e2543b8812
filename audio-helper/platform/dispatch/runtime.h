// The dispatch runtime's core, shared by the files of this folder and by no
// one else.
//
// Architecture at a glance:
//   - One `Runtime` (a process-wide singleton, never destroyed) with one lock,
//     `runtimeMu` (a `dispatch::Mutex`, so Clang checks every access that
//     is marked GUARDED_BY and every `...Locked` function marked REQUIRES),
//     that guards everything below: every queue's job list, the timer
//     list, the simulation-aware waiters, the source registries and the
//     virtual clock's bookkeeping. It is held for a few statements at a time,
//     never while a job, a handler or a user destructor runs.
//   - `QueueCore`: the state of one queue. In real time a serial queue gets
//     one worker thread of its own, started when a job arrives and ended when
//     the queue has drained and no `Queue` object refers to it any more. A
//     global (concurrent) queue has a small pool that grows while jobs wait
//     and no worker is free. The main queue is served by the thread in
//     `dispatchMain()`.
//   - The `Executor` (executor.h): in virtual time it runs every queue's jobs
//     instead, main queue included, one at a time on fibers of one thread.
//     Real workers left over from real time take no job while time is
//     virtual; a job that was running on one when virtual time began
//     finishes there.
//   - The timer list: `asyncAfter` jobs and timer sources, ordered by
//     deadline. In real time the clock thread fires them; in virtual time the
//     driver (`VirtualTime`) jumps the clock and fires them.
//   - `Waiter`: one thread or fiber parked in a simulation-aware wait
//     (semaphore, latch, `sync`). A waiter that belongs to a job counts as
//     idle for virtual time.
//   - The event thread: epoll over the read sources' descriptors and one
//     signalfd for the signal sources; it posts handlers, it runs none. In
//     virtual time it only wakes the executor, which posts them.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/dispatch/virtual_time.h"

namespace dispatch::detail {

// The virtual clock. `gVirtualMode` and `gVirtualNow` are written under
// `runtimeMu` and read anywhere (that is what keeps `now()` cheap).
extern std::atomic<bool> gVirtualMode;
extern std::atomic<Time> gVirtualNow;

// The runtime's one lock: it guards every field marked GUARDED_BY(runtimeMu)
// in this folder (each queue's job list, the timer list, the waiters, the
// source registries, the virtual clock's bookkeeping). It is held for a few
// statements at a time, never while a job, a handler or a user destructor
// runs. At namespace scope, so that the fields of every file can name it.
extern Mutex runtimeMu;

Time monotonicNow();

// A reading of the real clock as a time point of the standard clocks.
std::chrono::steady_clock::time_point toTimePoint(Time t);

// Prints "dispatch: <message>" on standard error and aborts.
[[noreturn]] void fatal(const std::string& message);

// Starts a thread with every asynchronous signal blocked, so that signals the
// signal sources watch stay pending for the event thread. `name` names the
// thread for the system's tools.
std::thread startThread(const std::string& name, std::function<void()> body);

enum class QueueKind { serial, concurrent, main };

// The state of one queue; its fields that change are guarded by `runtimeMu`.
struct QueueCore : std::enable_shared_from_this<QueueCore> {
  QueueCore(std::string label, Qos qos, QueueKind kind);
  ~QueueCore();  // leaves the registry (takes only the registry's own lock)

  const std::string label;
  const Qos qos;
  const QueueKind kind;

  std::deque<Job> jobs GUARDED_BY(runtimeMu);    // queued, in order
  std::condition_variable cv;                    // workers wait here for jobs
  int running GUARDED_BY(runtimeMu) = 0;         // jobs executing now
  int waiting GUARDED_BY(runtimeMu) = 0;         // of those, parked in a simulation-aware wait
  int threads GUARDED_BY(runtimeMu) = 0;         // worker threads serving this queue
  int idleThreads GUARDED_BY(runtimeMu) = 0;     // concurrent only: workers without a job
  bool referenced GUARDED_BY(runtimeMu) = true;  // serial only: a `Queue` object still exists
  bool inReady GUARDED_BY(runtimeMu) = false;    // serial and main: on the executor's ready list
  // Serial only, in real time: while the worker sleeps, the deadline it
  // sleeps to (kForever: none), and whether it has been woken since it went
  // to sleep; `parkedUntil` is 0 while it is awake.
  Time parkedUntil GUARDED_BY(runtimeMu) = 0;
  bool woken GUARDED_BY(runtimeMu) = false;
  int timerCount GUARDED_BY(runtimeMu) = 0;  // entries of the timer list that post to this queue

  // True when the queue can make progress: a job runs outside a
  // simulation-aware wait, or a queued job can start.
  bool busyLocked() const REQUIRES(runtimeMu) REQUIRES(runtimeMu);

 private:
  std::uint64_t made_ = 0;  // its place in the order queues were made
};

// The queue whose job the calling thread is running, or null. The executor
// sets it for each fiber it switches to.
QueueCore* currentCore();
void setCurrentCore(QueueCore* core);

class Executor;
struct FiberJob;

// The core behind a queue made by this runtime (aborts for any other queue).
std::shared_ptr<QueueCore> coreOf(const QueuePtr& queue);

// One thread or fiber parked in a simulation-aware wait. Lives on the
// waiter's stack; guarded by `runtimeMu`.
struct Waiter {
  std::condition_variable cv;                       // a thread waits here
  FiberJob* fiber GUARDED_BY(runtimeMu) = nullptr;  // a job on the executor, which suspends instead
  Time deadline GUARDED_BY(runtimeMu) = kForever;
  QueueCore* core GUARDED_BY(runtimeMu) = nullptr;  // the queue whose job waits, or null
  bool counted GUARDED_BY(runtimeMu) = false;       // counted in `waiting` (the job holds no time)
  bool done GUARDED_BY(runtimeMu) = false;
  bool granted GUARDED_BY(runtimeMu) = false;  // woken by a signal/release rather than a time-out
  // A job in a blocking call (`dispatch::blocking`): until this reading of
  // the real clock it holds the virtual clock (is not counted); 0 otherwise.
  Time graceEnds GUARDED_BY(runtimeMu) = 0;
};

class TimerSourceImpl;
class ReadSourceImpl;
class SignalSourceImpl;

// One entry of the timer list: either an `asyncAfter` job for `core`, or a
// timer source (a plain pointer: a timer removes its entry before it dies).
struct TimerEntry {
  std::shared_ptr<QueueCore> core;
  Job job;
  TimerSourceImpl* timer = nullptr;
  QueueCore* target = nullptr;  // the queue it posts to (set by `addTimerLocked`)
};
using TimerKey = std::pair<Time, std::uint64_t>;  // deadline, insertion order

// Fires a timer source's entry that came due at `deadline` when the clock
// reads `t`: posts its handler and reschedules a repeating timer.
void timerFireLocked(TimerSourceImpl& timer, Time deadline, Time t) REQUIRES(runtimeMu);

// Forgets a timer source's entry, which the caller has removed from the list.
void timerForgetLocked(TimerSourceImpl& timer) REQUIRES(runtimeMu);

// The queue a timer source posts its handler to.
QueueCore& timerCoreLocked(TimerSourceImpl& timer) REQUIRES(runtimeMu);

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

// The runtime's core. Threading: one instance for the process; every field
// below is guarded by `runtimeMu` unless it says otherwise (GUARDED_BY), and
// `...Locked` methods are called with it held (REQUIRES). Its own threads: the clock thread
// (real-time timers), the event thread (descriptors and signals), one worker per busy serial queue,
// the global queues' pools and the executor (virtual time), which also auto-advances the clock.
class Runtime {
 public:
  static Runtime& get();

  // Queues.
  void pushLocked(QueueCore& core, Job job) REQUIRES(runtimeMu);
  // Queues a job, starting a worker if it needs one; true when a worker
  // already there must be woken for it.
  bool enqueueLocked(QueueCore& core, Job job) REQUIRES(runtimeMu);
  // Real time: starts the workers `core`'s queued jobs need; true when a
  // worker already there must be woken instead.
  bool serveLocked(QueueCore& core) REQUIRES(runtimeMu);
  // Real time: gives `core`'s queued jobs to its workers and wakes them.
  void handOverLocked(QueueCore& core) REQUIRES(runtimeMu);
  // A job of `core` starts or ends (the counts the idle check reads).
  void beginJobLocked(QueueCore& core) REQUIRES(runtimeMu);
  void endJobLocked(QueueCore& core) REQUIRES(runtimeMu);
  void wakeWorkerLocked(QueueCore& core)
      REQUIRES(runtimeMu);  // now, or once the driver releases `runtimeMu`
  // Queues a job from outside the lock; a sleeping worker is woken after the
  // lock is released, so it does not wake only to block on `runtimeMu`.
  void post(QueueCore& core, Job job);
  [[noreturn]] void serveMainQueue();
  std::shared_ptr<QueueCore> globalCores[5];
  std::shared_ptr<QueueCore> mainCore;  // set once, by the constructor
  bool mainRunning GUARDED_BY(runtimeMu) = false;
  bool mainMaskStale GUARDED_BY(runtimeMu) =
      false;  // the main thread must block `watchedSignals` again
  pthread_t mainThread GUARDED_BY(runtimeMu){};

  // Timers. In real time a serial queue's worker fires its own queue's
  // timers (`workerTimedLocked`): when it wakes for one and before each job.
  // A tick then wakes one thread, the worker, instead of the clock thread and
  // then the worker. The clock thread fires the rest: the timers of
  // concurrent queues, of the main queue and of serial queues without a
  // worker.
  TimerKey addTimerLocked(Time deadline, TimerEntry entry) REQUIRES(runtimeMu);
  void removeTimerLocked(const TimerKey& key) REQUIRES(runtimeMu);
  // Empties the list; a timer source forgets its entry. The entries go to
  // `dropped`, to die once `runtimeMu` is released.
  void dropTimersLocked(std::vector<TimerEntry>& dropped) REQUIRES(runtimeMu);
  void fireDueLocked(Time t) REQUIRES(runtimeMu);
  // Fires what is due at `t`, then wakes the workers that got jobs after
  // releasing `lock` for a moment.
  void fireDue(Time t) REQUIRES(runtimeMu);
  bool workerTimedLocked(const QueueCore& core) const REQUIRES(runtimeMu);
  // The earliest deadline of `core`'s timers, or kForever.
  Time earliestTimerLocked(const QueueCore& core) const REQUIRES(runtimeMu);
  std::map<TimerKey, TimerEntry> timers GUARDED_BY(runtimeMu);

  // Simulation-aware waits.
  void waitLocked(MutexLock& lock, Waiter& waiter) REQUIRES(runtimeMu);
  void wakeLocked(Waiter& waiter, bool granted) REQUIRES(runtimeMu);
  void rouseLocked(Waiter& waiter) REQUIRES(runtimeMu);  // lets the waiter look at its state again
  void rouseWaitersLocked()
      REQUIRES(runtimeMu);  // the clock changed mode: every waiter looks again
  // Blocking calls of jobs on the executor. `blockingCalls` counts those in
  // flight (a deadlock needs none). `countBlockedLocked` counts the ones
  // past their grace as waiting, true when it counted one; `graceEndLocked`
  // is the real-clock reading when the next grace ends (kForever: none).
  int blockingCalls GUARDED_BY(runtimeMu) = 0;
  bool countBlockedLocked() REQUIRES(runtimeMu);
  Time graceEndLocked() const REQUIRES(runtimeMu);
  // Real time: the earliest deadline a fiber waits for, and rousing the
  // fibers whose deadline has passed.
  Time fiberDeadlineLocked() const REQUIRES(runtimeMu);
  void rouseFibersDueLocked() REQUIRES(runtimeMu);

  // Sources: the event thread's registries.
  std::map<std::uint64_t, ReadSourceImpl*> readSources GUARDED_BY(runtimeMu);
  std::vector<SignalSourceImpl*> signalSources GUARDED_BY(runtimeMu);
  std::uint64_t nextReadId GUARDED_BY(runtimeMu) = 1;  // 0 is the signalfd
  int epollFd = -1;
  int signalFd = -1;
  sigset_t watchedSignals GUARDED_BY(runtimeMu);
  sigset_t arrivedSignals GUARDED_BY(runtimeMu);  // read from the signalfd, not yet delivered
  void watchSignalLocked(int signo) REQUIRES(runtimeMu);
  // Virtual time: the executor, out of work, posts the handlers of read
  // sources whose descriptor is readable and of signals that arrived, in
  // the order the sources were made. The event thread only wakes it.
  void takeSourceEventsLocked() REQUIRES(runtimeMu);
  // Virtual time: set when the sources may have an event to take (the event
  // thread saw one, a job said it made one, the clock turned virtual); the
  // executor takes them only then and before it sleeps, since a look costs a
  // system call and a simulation takes tens of thousands of steps a second.
  bool sourceEventsDue GUARDED_BY(runtimeMu) = true;

  // Virtual time.
  DriverState* driver GUARDED_BY(runtimeMu) = nullptr;
  Executor& executorLocked() REQUIRES(runtimeMu);  // started by the first `VirtualTime`
  void enterVirtualLocked()
      REQUIRES(runtimeMu);  // the clock turned virtual: queued jobs go to the executor
  void leaveVirtualLocked()
      REQUIRES(runtimeMu);         // the clock turned real: queued jobs go to real workers
  std::condition_variable idleCv;  // drivers wait here for the runtime to settle
  void notifyDriversLocked() REQUIRES(runtimeMu);  // wakes waiting drivers if the runtime is idle
  // Auto-advance, run by the executor when it runs out of work: moves the
  // clock to the next deadline if the runtime is idle; false when it did
  // nothing and the executor may sleep until something changes.
  bool autoAdvanceLocked() REQUIRES(runtimeMu);
  // Counts the executor as a waiting driver while it sleeps with auto-advance on.
  void driverSleepsLocked(bool sleeps) REQUIRES(runtimeMu) { driversWaiting_ += sleeps ? 1 : -1; }
  bool driverShouldWakeLocked() REQUIRES(runtimeMu);
  // A driver waits for the runtime to change (until `limit`, or for ever for
  // `time_point::max()`).
  void waitForChangeLocked(MutexLock& lock, std::chrono::steady_clock::time_point limit =
                                                std::chrono::steady_clock::time_point::max())
      REQUIRES(runtimeMu);
  // `sourcesChecked`: the caller has just taken the sources' events, so
  // the descriptors and signals need no second look.
  bool idleLocked(bool sourcesChecked = false) REQUIRES(runtimeMu);
  Time nextDeadlineLocked() const REQUIRES(runtimeMu);
  void advanceToLocked(Time t) REQUIRES(runtimeMu);
  // Moves the clock to `t` and fires what is due there, then wakes the
  // workers of the queues that got jobs after releasing `lock` for a moment,
  // so that they do not wake only to block on `runtimeMu` the driver still holds.
  void advanceTo(Time t) REQUIRES(runtimeMu);
  // While the driver fires what is due: true, and the executor is woken
  // once the driver releases `runtimeMu`.
  bool deferExecutorWakeLocked() REQUIRES(runtimeMu) {
    if (deferWakes_) executorWakeDeferred_ = true;
    return deferWakes_;
  }
  BusyReport reportLocked() REQUIRES(runtimeMu);
  bool deadlockedLocked() REQUIRES(runtimeMu);
  bool runUntilIdleLocked(MutexLock& lock, DriverState& state) REQUIRES(runtimeMu);
  void failLocked(DriverState& state, const std::string& text) REQUIRES(runtimeMu);
  std::condition_variable clockCv;  // the clock thread waits here for the next deadline

 private:
  Runtime();
  bool workerMayRunLocked(const QueueCore& core) const REQUIRES(runtimeMu);
  void workerMain(const std::shared_ptr<QueueCore>& core);
  // A serial worker fires its queue's timers that are due.
  void fireOwnDue(QueueCore& core) REQUIRES(runtimeMu);
  // A worker without a job sleeps until one comes (a serial one, in real
  // time, at most until its queue's next timer).
  void parkLocked(MutexLock& lock, QueueCore& core) REQUIRES(runtimeMu);
  // The earliest deadline the clock thread must wake for (kForever: none).
  Time clockDeadlineLocked() const REQUIRES(runtimeMu);
  void runOneLocked(QueueCore& core) REQUIRES(runtimeMu);
  void clockMain();
  void startEventThread();
  void eventMain();
  void drainSignalsLocked() REQUIRES(runtimeMu);
  void deliverSignalsLocked() REQUIRES(runtimeMu);
  bool sourcesReadyLocked() REQUIRES(runtimeMu);
  bool sourcesArmedLocked() const REQUIRES(runtimeMu);

  // While the driver or the clock thread fires what is due, the workers to
  // wake once it releases `runtimeMu` (`deferWakes_` set, only ever inside one
  // holding of `runtimeMu`); held by shared pointer, since a queue may die in the
  // moment the lock is free. `wakeDeferred` releases `runtimeMu` for a moment to
  // wake them.
  void wakeDeferred() REQUIRES(runtimeMu);
  bool deferWakes_ GUARDED_BY(runtimeMu) = false;
  std::vector<std::shared_ptr<QueueCore>> deferredWakes_ GUARDED_BY(runtimeMu);
  bool executorWakeDeferred_ GUARDED_BY(runtimeMu) = false;

  // The deadline the clock thread sleeps to (kForever: none); 0 while it is
  // awake, when it looks at the timers before it sleeps again.
  Time clockSleepsUntil_ GUARDED_BY(runtimeMu) = 0;
  std::vector<pollfd> polled_ GUARDED_BY(runtimeMu);  // `takeSourceEventsLocked`'s scratch space
  std::vector<ReadSourceImpl*> polledSources_ GUARDED_BY(runtimeMu);
  Executor* executor_ GUARDED_BY(runtimeMu) =
      nullptr;                                    // never destroyed: its thread outlives main()
  int driversWaiting_ GUARDED_BY(runtimeMu) = 0;  // drivers parked on `idleCv`
  int running_ GUARDED_BY(runtimeMu) = 0;         // jobs executing now, all queues
  int waiting_ GUARDED_BY(runtimeMu) = 0;         // of those, parked in a simulation-aware wait
  std::uint64_t timerSeq_ GUARDED_BY(runtimeMu) = 0;
  std::vector<Waiter*> waiters_ GUARDED_BY(runtimeMu);
  // Counts the waiter's job as waiting: it holds the virtual clock no more.
  void countLocked(Waiter& w) REQUIRES(runtimeMu);
};

}  // namespace dispatch::detail
