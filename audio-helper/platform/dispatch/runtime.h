// The dispatch runtime's core, shared by the files of this folder and by no
// one else.
//
// Architecture at a glance:
//   - The core, `Runtime` (a process-wide singleton, never destroyed): the
//     queues (`QueueCore`), the timer list, the simulation-aware waiters, the
//     source registries and the idle rule. One lock, `runtimeMu` (a
//     `dispatch::Mutex`, so Clang checks every field marked GUARDED_BY and
//     every `...Locked` function marked REQUIRES), guards all of it. It is
//     held for a few statements at a time, never while a job, a handler or a
//     user destructor runs.
//   - Two schedulers behind one interface (`Scheduler`, below) decide how
//     the queued jobs run, where a waiter parks and who fires the timers.
//     The real one (real_scheduler.h): one worker thread per busy serial
//     queue, a pool per global queue, the main thread in `dispatchMain()`
//     and the clock thread. The virtual one (virtual_scheduler.h): the
//     executor, which runs every job on fibers of one thread, and the
//     driver that moves the virtual clock. Exactly one of them is in charge;
//     the core hands over from one to the other only while no job is queued
//     or running, so no job ever crosses from one to the other.
//   - The event thread (sources.cpp): epoll over the read sources'
//     descriptors and one signalfd for the signal sources; it hands what it
//     sees to the scheduler in charge, and runs no handler.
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

// The clock `now()` reads. Written under `runtimeMu`, read anywhere (that is
// what keeps `now()` cheap). No scheduling decision reads it: the scheduler
// in charge is the one that knows.
extern std::atomic<bool> gVirtualMode;
extern std::atomic<Time> gVirtualNow;

// The runtime's one lock: it guards every field marked GUARDED_BY(runtimeMu)
// in this folder. At namespace scope, so that the fields of every file can
// name it.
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
  int running GUARDED_BY(runtimeMu) = 0;         // jobs executing now
  int waiting GUARDED_BY(runtimeMu) = 0;         // of those, parked in a simulation-aware wait
  bool referenced GUARDED_BY(runtimeMu) = true;  // serial only: a `Queue` object still exists
  int timerCount GUARDED_BY(runtimeMu) = 0;      // entries of the timer list that post to it

  // The real scheduler's: the workers wait on `cv`; `threads` serve the
  // queue, `idleThreads` of them (concurrent only) without a job. A serial
  // worker asleep sleeps to `parkedUntil` (kForever: no deadline; 0 while it
  // is awake) and `woken` says it has been signalled since.
  std::condition_variable cv;
  int threads GUARDED_BY(runtimeMu) = 0;
  int idleThreads GUARDED_BY(runtimeMu) = 0;
  Time parkedUntil GUARDED_BY(runtimeMu) = 0;
  bool woken GUARDED_BY(runtimeMu) = false;
  // The virtual scheduler's: on the executor's ready list (serial and main).
  bool inReady GUARDED_BY(runtimeMu) = false;

  // True when the queue can make progress: a job runs outside a
  // simulation-aware wait, or a queued job can start.
  bool busyLocked() const REQUIRES(runtimeMu);

 private:
  std::uint64_t made_ = 0;  // its place in the order queues were made
};

// The queue whose job the calling thread is running, or null. The executor
// sets it for each fiber it switches to.
QueueCore* currentCore();
void setCurrentCore(QueueCore* core);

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
// A read source's descriptor is readable: posts its handler if armed.
void sourceReadableLocked(ReadSourceImpl& source) REQUIRES(runtimeMu);
// Armed and readable now (one `poll`).
bool sourceReadyLocked(const ReadSourceImpl& source) REQUIRES(runtimeMu);

// How queued jobs run. Threading: every method is called with `runtimeMu`
// held, from any thread, and only on the scheduler in charge; `start` and
// `stop` mark the hand-overs, which happen only while no job is queued or
// running.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void startLocked() REQUIRES(runtimeMu) = 0;
  virtual void stopLocked() REQUIRES(runtimeMu) = 0;
  // `core` has a queued job that may be able to start (one was queued, a job
  // of it ended, the main queue began to be served).
  virtual void runnableLocked(QueueCore& core) REQUIRES(runtimeMu) = 0;
  // Queues `job` for a caller outside the runtime; true when a thread
  // waiting on `core.cv` must be woken once the lock is released (so it
  // does not wake only to block on the lock).
  virtual bool postLocked(QueueCore& core, Job job) REQUIRES(runtimeMu);
  // An entry posting to `target` joined the timer list.
  virtual void timerAddedLocked(QueueCore& target, Time deadline) REQUIRES(runtimeMu) = 0;
  // Parks the calling thread (not a fiber: fibers always suspend on the
  // executor) in `w` until its condition variable is notified, at most
  // until its deadline where that is on this scheduler's clock.
  virtual void parkLocked(MutexLock& lock, Waiter& w) REQUIRES(runtimeMu) = 0;
  // The event thread saw a read source's descriptor readable (`source`), or
  // signals arrived (null).
  virtual void sourceEventLocked(ReadSourceImpl* source) REQUIRES(runtimeMu) = 0;
  // A read source was armed.
  virtual void sourceArmedLocked(ReadSourceImpl& source) REQUIRES(runtimeMu) = 0;
  // Something happened after which the runtime may be idle (a job began to
  // wait, a timer was added, a source event was seen).
  virtual void mayBeIdleLocked() REQUIRES(runtimeMu) = 0;
  // Nothing taken from the queues waits to start.
  virtual bool settledLocked() const REQUIRES(runtimeMu) = 0;
};

class RealScheduler;
class VirtualScheduler;

// The core. Threading: one instance for the process; every field below is
// guarded by `runtimeMu` unless it says otherwise (GUARDED_BY), and
// `...Locked` methods are called with it held (REQUIRES).
class Runtime {
 public:
  static Runtime& get();

  Scheduler& schedulerLocked() REQUIRES(runtimeMu) { return *scheduler_; }
  RealScheduler& real() { return *real_; }
  // Made by the first `VirtualTime` (it starts the executor's thread).
  VirtualScheduler& virtualSchedulerLocked() REQUIRES(runtimeMu);
  // Puts `next` in charge, once no job is queued or running, except jobs
  // on the executor parked in a simulation-aware wait (they stay with their
  // fibers: the executor resumes them if their wait is ever granted; a
  // virtual deadline of theirs means nothing on the real clock and is
  // dropped, as the timers are). It waits (in real time, at most
  // `kHandOverGuard`) for jobs that are ending, and aborts naming the busy
  // queues if any is still queued or running then.
  static constexpr std::chrono::seconds kHandOverGuard{2};
  void handOverLocked(MutexLock& lock, Scheduler& next) REQUIRES(runtimeMu);

  // Queues.
  void pushLocked(QueueCore& core, Job job) REQUIRES(runtimeMu);
  void post(QueueCore& core, Job job);
  // A job of `core` starts or ends (the counts the idle rule reads).
  void beginJobLocked(QueueCore& core) REQUIRES(runtimeMu);
  void endJobLocked(QueueCore& core) REQUIRES(runtimeMu);
  std::shared_ptr<QueueCore> globalCores[5];
  std::shared_ptr<QueueCore> mainCore;  // set once, by the constructor
  // The main thread serves the main queue (the real scheduler's
  // `serveMain`); until it does, the main queue's jobs wait.
  bool mainRunning GUARDED_BY(runtimeMu) = false;
  bool mainMaskStale GUARDED_BY(runtimeMu) = false;  // the main thread must block signals again
  pthread_t mainThread GUARDED_BY(runtimeMu){};

  // Timers (timers.cpp), ordered by deadline, then by the order they were set.
  TimerKey addTimerLocked(Time deadline, TimerEntry entry) REQUIRES(runtimeMu);
  void removeTimerLocked(const TimerKey& key) REQUIRES(runtimeMu);
  // Empties the list; a timer source forgets its entry. The entries go to
  // `dropped`, to die once `runtimeMu` is released.
  void dropTimersLocked(std::vector<TimerEntry>& dropped) REQUIRES(runtimeMu);
  void fireDueLocked(Time t) REQUIRES(runtimeMu);
  // The earliest deadline of `core`'s timers, or kForever.
  Time earliestTimerLocked(const QueueCore& core) const REQUIRES(runtimeMu);
  std::map<TimerKey, TimerEntry> timers GUARDED_BY(runtimeMu);

  // Simulation-aware waits (waits.cpp).
  void waitLocked(MutexLock& lock, Waiter& waiter) REQUIRES(runtimeMu);
  void wakeLocked(Waiter& waiter, bool granted) REQUIRES(runtimeMu);
  // Lets the waiter look at its state again: a fiber is readied on the
  // executor it belongs to, a thread is notified.
  void rouseLocked(Waiter& waiter) REQUIRES(runtimeMu);
  // Blocking calls of jobs on the executor. `blockingCalls` counts those in
  // flight (a deadlock needs none). `countBlockedLocked` counts the ones
  // past their grace as waiting, true when it counted one; `graceEndLocked`
  // is the real-clock reading when the next grace ends (kForever: none).
  int blockingCalls GUARDED_BY(runtimeMu) = 0;
  bool countBlockedLocked() REQUIRES(runtimeMu);
  Time graceEndLocked() const REQUIRES(runtimeMu);

  // The idle rule: nothing can happen until the clock moves or a source
  // fires. `sourcesChecked`: the caller has just taken the sources' events,
  // so the descriptors and signals need no second look.
  bool idleLocked(bool sourcesChecked = false) REQUIRES(runtimeMu);
  // The next deadline of a timer or a wait (kForever: none).
  Time nextDeadlineLocked() const REQUIRES(runtimeMu);
  // Moves the clock to `t` (virtual time) and fires the timers and waits due.
  void advanceClockLocked(Time t) REQUIRES(runtimeMu);
  BusyReport reportLocked() REQUIRES(runtimeMu);
  bool deadlockedLocked() REQUIRES(runtimeMu);

  // Sources (sources.cpp): the event thread's registries.
  std::map<std::uint64_t, ReadSourceImpl*> readSources GUARDED_BY(runtimeMu);
  std::vector<SignalSourceImpl*> signalSources GUARDED_BY(runtimeMu);
  std::uint64_t nextReadId GUARDED_BY(runtimeMu) = 1;  // 0 is the signalfd
  int epollFd = -1;
  int signalFd = -1;
  sigset_t watchedSignals GUARDED_BY(runtimeMu);
  sigset_t arrivedSignals GUARDED_BY(runtimeMu);  // read from the signalfd, not yet delivered
  void watchSignalLocked(int signo) REQUIRES(runtimeMu);
  void drainSignalsLocked() REQUIRES(runtimeMu);
  void deliverSignalsLocked() REQUIRES(runtimeMu);
  // Posts the handlers of the read sources whose descriptor is readable and
  // of the signals that arrived, in the order the sources were made.
  void takeSourceEventsLocked() REQUIRES(runtimeMu);
  // Set when the sources may have an event to take (the event thread saw
  // one, a job said it made one, the clock turned virtual); the executor
  // looks only then and before it sleeps, since a look costs a system call.
  bool sourceEventsDue GUARDED_BY(runtimeMu) = true;

 private:
  Runtime();
  void startEventThread();
  void eventMain();
  bool sourcesReadyLocked() REQUIRES(runtimeMu);
  bool sourcesArmedLocked() const REQUIRES(runtimeMu);
  // Counts the waiter's job as waiting: it holds the virtual clock no more.
  void countLocked(Waiter& w) REQUIRES(runtimeMu);

  RealScheduler* real_;  // set once, by the constructor; never destroyed
  VirtualScheduler* virtual_ GUARDED_BY(runtimeMu) = nullptr;  // never destroyed
  Scheduler* scheduler_ GUARDED_BY(runtimeMu);                 // the one in charge
  int running_ GUARDED_BY(runtimeMu) = 0;                      // jobs executing now, all queues
  std::condition_variable quietCv_;  // a hand-over waits here for the last job to end
  int quietWaiters_ GUARDED_BY(runtimeMu) = 0;
  // The labels of the queues with a job queued or running that keeps a
  // hand-over from happening (empty: none).
  std::vector<std::string> busyQueuesLocked() const REQUIRES(runtimeMu);
  int waiting_ GUARDED_BY(runtimeMu) = 0;  // of those, parked in a simulation-aware wait
  std::uint64_t timerSeq_ GUARDED_BY(runtimeMu) = 0;
  std::vector<Waiter*> waiters_ GUARDED_BY(runtimeMu);
  std::vector<pollfd> polled_ GUARDED_BY(runtimeMu);  // `takeSourceEventsLocked`'s scratch space
  std::vector<ReadSourceImpl*> polledSources_ GUARDED_BY(runtimeMu);
};

}  // namespace dispatch::detail
