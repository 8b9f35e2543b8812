#include "audio-helper/platform/dispatch/runtime.h"

#include "audio-helper/platform/dispatch/executor.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace dispatch {
namespace detail {

Mutex runtimeMu;
std::atomic<bool> gVirtualMode{false};
std::atomic<Time> gVirtualNow{0};

namespace {

thread_local QueueCore* tlsCore = nullptr;

// The largest pool of one global queue. Jobs that block forever each hold a
// worker, so the pool grows while jobs wait; the cap only stops a burst of
// short jobs from starting a thread each.
constexpr int kMaxPoolThreads = 64;

bool virtualMode() { return gVirtualMode.load(std::memory_order_relaxed); }

const char* qosName(Qos qos) {
  switch (qos) {
    case Qos::background:
      return "background";
    case Qos::utility:
      return "utility";
    case Qos::defaultQos:
      return "default";
    case Qos::userInitiated:
      return "user-initiated";
    case Qos::userInteractive:
      return "user-interactive";
  }
  return "default";
}

// Every live queue, for the idle check and the reports, in the order the
// queues were made (never by address: what walks it must come out the same
// on every run). Its own leaf lock is taken alone or inside `runtimeMu`,
// so a queue may die anywhere.
struct Registry {
  Mutex mu;
  std::uint64_t made GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, QueueCore*> cores GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads outlive main()
  return *r;
}

}  // namespace

std::chrono::steady_clock::time_point toTimePoint(Time t) {
  // libstdc++'s steady_clock is CLOCK_MONOTONIC, the real-time clock here.
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
}

Time monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Time>(ts.tv_sec) * 1'000'000'000ull + static_cast<Time>(ts.tv_nsec);
}

void fatal(const std::string& message) {
  std::fprintf(stderr, "dispatch: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::thread startThread(const std::string& name, std::function<void()> body) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // Faults must still reach the thread that caused them, and so must a
  // broken pipe: SIGPIPE goes to the writing thread, which then dies by it or
  // sees EPIPE, as the disposition inherited from the parent says.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE}) {
    sigdelset(&all, s);
  }
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread thread;
  try {
    // The name tells the threads apart in top, perf and /proc/PID/task. It
    // holds 15 bytes; the end of a dotted queue label says the most.
    const std::size_t cut = name.size() > 15 ? name.size() - 15 : 0;
    thread = std::thread([name = name.substr(cut), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    fatal(std::string("cannot start a thread: ") + e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

QueueCore* currentCore() { return tlsCore; }

void setCurrentCore(QueueCore* core) { tlsCore = core; }

// ---------------------------------------------------------------------------
// Queues

QueueCore::QueueCore(std::string label_, Qos qos_, QueueKind kind_)
    : label(std::move(label_)), qos(qos_), kind(kind_) {
  MutexLock g(registry().mu);
  made_ = ++registry().made;
  registry().cores.emplace(made_, this);
}

QueueCore::~QueueCore() {
  MutexLock g(registry().mu);
  registry().cores.erase(made_);
}

bool QueueCore::busyLocked() const {
  if (running > waiting) return true;
  if (jobs.empty()) return false;
  switch (kind) {
    case QueueKind::serial:
    case QueueKind::main:
      return running == 0;  // otherwise queued behind a job that waits
    case QueueKind::concurrent:
      // In virtual time the executor takes any number of jobs at once.
      return virtualMode() || idleThreads > 0 || threads < kMaxPoolThreads;
  }
  return true;
}

Runtime& Runtime::get() {
  static Runtime* runtime = new Runtime();  // never destroyed: threads outlive main()
  return *runtime;
}

Runtime::Runtime() {
  sigemptyset(&watchedSignals);
  for (Qos qos :
       {Qos::background, Qos::utility, Qos::defaultQos, Qos::userInitiated, Qos::userInteractive}) {
    auto i = static_cast<std::size_t>(qos);
    globalCores[i] = std::make_shared<QueueCore>(std::string("dispatch.global.") + qosName(qos),
                                                 qos, QueueKind::concurrent);
  }
  mainCore = std::make_shared<QueueCore>("dispatch.main", Qos::userInteractive, QueueKind::main);
  startThread("dispatch.clock", [this] { clockMain(); }).detach();
  startEventThread();
}

void Runtime::wakeWorkerLocked(QueueCore& core) {
  if (deferWakes_) {
    deferredWakes_.push_back(core.shared_from_this());
  } else {
    core.cv.notify_one();
  }
}

bool Runtime::enqueueLocked(QueueCore& core, Job job) {
  core.jobs.push_back(std::move(job));
  if (virtualMode()) {
    executorLocked().offerLocked(core);
    return false;
  }
  return serveLocked(core);
}

bool Runtime::serveLocked(QueueCore& core) {
  bool wake = true;
  switch (core.kind) {
    case QueueKind::serial:
      if (core.threads == 0) {
        core.threads = 1;
        startThread(core.label, [this, c = core.shared_from_this()] { workerMain(c); }).detach();
        wake = false;
      } else {
        // A worker that is awake looks for jobs before it sleeps again, and
        // one already woken needs no second signal.
        wake = core.parkedUntil != 0 && !core.woken;
        core.woken = core.woken || wake;
      }
      break;
    case QueueKind::concurrent:
      if (core.jobs.size() > static_cast<std::size_t>(core.idleThreads) &&
          core.threads < kMaxPoolThreads) {
        ++core.threads;
        ++core.idleThreads;
        startThread(core.label, [this, c = core.shared_from_this()] { workerMain(c); }).detach();
        wake = false;
      }
      break;
    case QueueKind::main:
      break;
  }
  return wake;
}

void Runtime::handOverLocked(QueueCore& core) {
  if (core.jobs.empty()) return;
  if (core.kind == QueueKind::concurrent) {
    while (core.jobs.size() > static_cast<std::size_t>(core.idleThreads) &&
           core.threads < kMaxPoolThreads) {
      (void)serveLocked(core);
    }
    core.cv.notify_all();
  } else if (serveLocked(core)) {
    core.cv.notify_one();
  }
}

void Runtime::beginJobLocked(QueueCore& core) {
  ++core.running;
  ++running_;
}

void Runtime::endJobLocked(QueueCore& core) {
  --core.running;
  --running_;
}

void Runtime::pushLocked(QueueCore& core, Job job) {
  if (enqueueLocked(core, std::move(job))) wakeWorkerLocked(core);
}

void Runtime::post(QueueCore& core, Job job) {
  MutexLock lock(runtimeMu);
  // A timer of this queue that fell due while its worker was busy goes ahead
  // of the new job, as it would have had it fired on time.
  if (workerTimedLocked(core) && !timers.empty()) {
    const Time t = monotonicNow();
    if (timers.begin()->first.first <= t) fireDue(t);
  }
  bool wake = enqueueLocked(core, std::move(job));
  lock.unlock();
  if (wake) core.cv.notify_one();  // the caller keeps `core` alive
}

void Runtime::runOneLocked(QueueCore& core) {
  Job job = std::move(core.jobs.front());
  core.jobs.pop_front();
  beginJobLocked(core);
  if (core.kind == QueueKind::concurrent) --core.idleThreads;
  runtimeMu.unlock();
  QueueCore* outer = tlsCore;
  tlsCore = &core;
  job();
  job = nullptr;  // the job's captures die outside the lock too
  tlsCore = outer;
  runtimeMu.lock();
  endJobLocked(core);
  if (core.kind == QueueKind::concurrent) ++core.idleThreads;
  // Virtual time began while this job ran: the queue's next job is the
  // executor's.
  if (virtualMode()) executorLocked().offerLocked(core);
  if (driverShouldWakeLocked()) {
    // Wake the driver with the lock released, so it does not wake only to
    // block on `runtimeMu` until this worker parks.
    if (executor_ != nullptr) executor_->wakeLocked();
    runtimeMu.unlock();
    idleCv.notify_all();
    runtimeMu.lock();
  }
}

// A real worker may take `core`'s next job: time is real, and a serial
// queue has no job running (on a fiber left over from virtual time).
bool Runtime::workerMayRunLocked(const QueueCore& core) const {
  return !core.jobs.empty() && !virtualMode() &&
         (core.kind == QueueKind::concurrent || core.running == 0);
}

void Runtime::workerMain(const std::shared_ptr<QueueCore>& core) {
  MutexLock lock(runtimeMu);
  for (;;) {
    fireOwnDue(*core);
    if (workerMayRunLocked(*core)) {
      runOneLocked(*core);
    } else if (core->kind == QueueKind::serial && !core->referenced &&
               (core->jobs.empty() || virtualMode())) {
      core->threads = 0;  // a later job starts a new one
      // Its timers are the clock thread's again.
      if (earliestTimerLocked(*core) < clockSleepsUntil_) clockCv.notify_one();
      return;
    } else {
      parkLocked(lock, *core);
    }
  }
}

void Runtime::fireOwnDue(QueueCore& core) {
  if (!workerTimedLocked(core)) return;
  const Time due = earliestTimerLocked(core);
  if (due == kForever) return;
  const Time t = monotonicNow();
  if (t >= due) fireDue(t);
}

void Runtime::parkLocked(MutexLock& lock, QueueCore& core) {
  const Time due = workerTimedLocked(core) ? earliestTimerLocked(core) : kForever;
  if (core.kind == QueueKind::serial) {
    core.parkedUntil = due;
    core.woken = false;
  }
  if (due == kForever) {
    lock.wait(core.cv);
  } else {
    lock.waitUntil(core.cv, toTimePoint(due));
  }
  if (core.kind == QueueKind::serial) core.parkedUntil = 0;
}

void Runtime::serveMainQueue() {
  MutexLock lock(runtimeMu);
  if (mainRunning) fatal("dispatchMain() called twice");
  mainRunning = true;
  mainThread = pthread_self();
  mainCore->threads = 1;
  pthread_sigmask(SIG_BLOCK, &watchedSignals, nullptr);
  if (virtualMode()) executorLocked().offerLocked(*mainCore);
  for (;;) {
    if (mainMaskStale) {
      // A signal source was made on another thread: its signal must stay
      // pending here too, before any later job can send it.
      mainMaskStale = false;
      pthread_sigmask(SIG_BLOCK, &watchedSignals, nullptr);
    }
    if (workerMayRunLocked(*mainCore)) {
      runOneLocked(*mainCore);
    } else {
      lock.wait(mainCore->cv);
    }
  }
}

// ---------------------------------------------------------------------------
// Timers

TimerKey Runtime::addTimerLocked(Time deadline, TimerEntry entry) {
  TimerKey key{deadline, ++timerSeq_};
  QueueCore& target = entry.timer != nullptr ? timerCoreLocked(*entry.timer) : *entry.core;
  entry.target = &target;
  ++target.timerCount;
  timers.emplace(key, std::move(entry));
  // Whoever fires it must wake for it if it sleeps past it. The clock thread
  // sleeps through virtual time; waking it would only make it contend for
  // `runtimeMu`.
  const bool byWorker = workerTimedLocked(target);
  if (!byWorker && !virtualMode() && deadline < clockSleepsUntil_) clockCv.notify_one();
  if (byWorker && deadline < target.parkedUntil && !target.woken) {
    target.woken = true;
    wakeWorkerLocked(target);
  }
  notifyDriversLocked();
  return key;
}

bool Runtime::workerTimedLocked(const QueueCore& core) const {
  return core.kind == QueueKind::serial && core.threads > 0 && !virtualMode();
}

Time Runtime::earliestTimerLocked(const QueueCore& core) const {
  if (core.timerCount == 0) return kForever;
  for (const auto& [key, entry] : timers) {
    if (entry.target == &core) return key.first;
  }
  return kForever;
}

Time Runtime::clockDeadlineLocked() const {
  for (const auto& [key, entry] : timers) {
    if (!workerTimedLocked(*entry.target)) return key.first;
  }
  return kForever;
}

void Runtime::removeTimerLocked(const TimerKey& key) {
  auto it = timers.find(key);
  if (it == timers.end()) return;
  --it->second.target->timerCount;
  timers.erase(it);
}

void Runtime::dropTimersLocked(std::vector<TimerEntry>& dropped) {
  for (auto& [key, entry] : timers) {
    if (entry.timer != nullptr) timerForgetLocked(*entry.timer);
    --entry.target->timerCount;
    dropped.push_back(std::move(entry));
  }
  timers.clear();
}

void Runtime::fireDueLocked(Time t) {
  while (!timers.empty() && timers.begin()->first.first <= t) {
    auto node = timers.extract(timers.begin());
    TimerEntry& entry = node.mapped();
    --entry.target->timerCount;
    if (entry.timer != nullptr) {
      timerFireLocked(*entry.timer, node.key().first, t);
    } else {
      pushLocked(*entry.core, std::move(entry.job));
    }
  }
}

void Runtime::fireDue(Time t) {
  // The workers that get jobs are woken once `runtimeMu` is free, so that they do
  // not wake only to block on it while this thread fires the rest.
  deferWakes_ = true;
  fireDueLocked(t);
  deferWakes_ = false;
  wakeDeferred();
}

void Runtime::clockMain() {
  MutexLock lock(runtimeMu);
  for (;;) {
    const Time next = virtualMode() ? kForever : clockDeadlineLocked();
    const Time t = next == kForever ? 0 : monotonicNow();
    if (t >= next) {
      fireDue(t);
      continue;
    }
    clockSleepsUntil_ = next;
    if (next == kForever) {
      lock.wait(clockCv);
    } else {
      lock.waitUntil(clockCv, toTimePoint(next));
    }
    clockSleepsUntil_ = 0;
  }
}

// ---------------------------------------------------------------------------
// Simulation-aware waits

void Runtime::waitLocked(MutexLock& lock, Waiter& w) {
  waiters_.push_back(&w);
  w.fiber = Executor::current();
  w.core = tlsCore;
  if (w.core != nullptr && w.graceEnds == 0) countLocked(w);
  while (!w.done) {
    if (w.deadline != kForever && now() >= w.deadline) {
      wakeLocked(w, false);
      break;
    }
    if (w.fiber != nullptr) {
      executor_->suspend();  // until granted or roused
    } else if (virtualMode() || w.deadline == kForever) {
      lock.wait(w.cv);  // in virtual time the driver wakes it at its deadline
    } else {
      lock.waitUntil(w.cv, toTimePoint(w.deadline));
    }
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
}

void Runtime::countLocked(Waiter& w) {
  w.counted = true;
  ++waiting_;
  ++w.core->waiting;
  notifyDriversLocked();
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

void Runtime::rouseWaitersLocked() {
  for (Waiter* w : waiters_) rouseLocked(*w);
}

void Runtime::rouseLocked(Waiter& w) {
  if (w.fiber != nullptr) {
    executor_->readyLocked(*w.fiber);
  } else {
    w.cv.notify_one();
  }
}

Time Runtime::fiberDeadlineLocked() const {
  Time next = kForever;
  for (const Waiter* w : waiters_) {
    if (w->fiber != nullptr && !w->done) next = std::min(next, w->deadline);
  }
  return next;
}

void Runtime::rouseFibersDueLocked() {
  Time t = now();
  for (Waiter* w : waiters_) {
    if (w->fiber != nullptr && !w->done && w->deadline <= t) rouseLocked(*w);
  }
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

// ---------------------------------------------------------------------------
// Virtual time

bool Runtime::driverShouldWakeLocked() {
  // Only a driver that waits, and only once the runtime has settled: a hop
  // from queue to queue leaves no job running for a moment, and waking the
  // driver there would cost a switch of threads for nothing.
  return driversWaiting_ > 0 && virtualMode() && running_ == waiting_ && idleLocked();
}

void Runtime::notifyDriversLocked() {
  if (!driverShouldWakeLocked()) return;
  idleCv.notify_all();
  if (executor_ != nullptr) executor_->wakeLocked();
}

bool Runtime::autoAdvanceLocked() {
  DriverState* state = driver;
  if (state == nullptr || (!state->autoAdvance && state->forwardTo == 0) || state->autoFailed) {
    return false;
  }
  // The executor takes the sources' events itself, when they may have some.
  if (!idleLocked(true)) return false;
  Time next = nextDeadlineLocked();
  Time limit = state->autoAdvance ? kForever : state->forwardTo;
  if (next != kForever && next <= limit) {
    advanceToLocked(next);
    return true;
  }
  if (!state->autoAdvance) return false;  // the fast-forward's driver takes it from here
  if (!deadlockedLocked()) return false;  // until a job, a timer or a source changes something
  state->autoFailed = true;
  failLocked(*state,
             "virtual time: deadlock: jobs wait with no deadline, no timer is pending and no "
             "source can wake them; " +
                 reportLocked().describe());
  return true;
}

void Runtime::waitForChangeLocked(MutexLock& lock, std::chrono::steady_clock::time_point limit) {
  ++driversWaiting_;
  if (limit == std::chrono::steady_clock::time_point::max()) {
    lock.wait(idleCv);
  } else {
    lock.waitUntil(idleCv, limit);
  }
  --driversWaiting_;
}

Executor& Runtime::executorLocked() {
  if (executor_ == nullptr) executor_ = new Executor(*this);
  return *executor_;
}

void Runtime::enterVirtualLocked() {
  Executor& executor = executorLocked();
  sourceEventsDue = true;  // what real time left readable
  MutexLock g(registry().mu);
  for (const auto& [made, core] : registry().cores) {
    std::size_t offers = core->kind == QueueKind::concurrent ? core->jobs.size() : 1;
    for (std::size_t i = 0; i < offers; ++i) executor.offerLocked(*core);
  }
}

void Runtime::leaveVirtualLocked() {
  // Held while the ready list lets go of them: a queue may live only there.
  std::vector<std::shared_ptr<QueueCore>> cores;
  {
    MutexLock g(registry().mu);
    for (const auto& [made, core] : registry().cores) {
      if (core->jobs.empty()) continue;
      if (auto held = core->weak_from_this().lock()) cores.push_back(std::move(held));
    }
  }
  if (executor_ != nullptr) executor_->leaveVirtualLocked();
  for (const auto& core : cores) handOverLocked(*core);
  rouseWaitersLocked();
}

bool Runtime::idleLocked(bool sourcesChecked) {
  if (running_ != waiting_) return false;
  if (executor_ != nullptr && !executor_->settledLocked()) return false;
  {
    MutexLock g(registry().mu);
    for (const auto& [made, core] : registry().cores) {
      if (core->busyLocked()) return false;
    }
  }
  return sourcesChecked || !sourcesReadyLocked();
}

Time Runtime::nextDeadlineLocked() const {
  Time next = timers.empty() ? kForever : timers.begin()->first.first;
  for (const Waiter* w : waiters_) {
    if (!w->done) next = std::min(next, w->deadline);
  }
  return next;
}

void Runtime::advanceToLocked(Time t) {
  if (t > gVirtualNow.load(std::memory_order_relaxed)) {
    gVirtualNow.store(t, std::memory_order_release);
  }
  fireDueLocked(t);
  for (Waiter* w : waiters_) {
    if (!w->done && w->deadline <= t) wakeLocked(*w, false);
  }
}

void Runtime::advanceTo(Time t) {
  deferWakes_ = true;
  advanceToLocked(t);
  deferWakes_ = false;
  wakeDeferred();
}

void Runtime::wakeDeferred() {
  bool wakeExecutor = std::exchange(executorWakeDeferred_, false);
  if (deferredWakes_.empty() && !wakeExecutor) return;
  std::vector<std::shared_ptr<QueueCore>> waking;
  waking.swap(deferredWakes_);
  Executor* executor = executor_;
  runtimeMu.unlock();
  for (const auto& core : waking) core->cv.notify_one();
  if (wakeExecutor) executor->notify();
  runtimeMu.lock();
  // A queue dying here has drained; its end takes only the registry's lock.
  waking.clear();
  if (deferredWakes_.capacity() == 0) deferredWakes_.swap(waking);  // no allocation per step
}

BusyReport Runtime::reportLocked() {
  BusyReport report;
  {
    MutexLock g(registry().mu);
    for (const auto& [made, core] : registry().cores) {
      if (core->busyLocked()) report.busyQueues.push_back(core->label);
      if (core->waiting > 0) report.blockedWaiters.push_back(core->label);
    }
  }
  std::sort(report.busyQueues.begin(), report.busyQueues.end());
  std::sort(report.blockedWaiters.begin(), report.blockedWaiters.end());
  report.timersPending = nextDeadlineLocked() != kForever;
  return report;
}

bool Runtime::deadlockedLocked() {
  return waiting_ > 0 && blockingCalls == 0 && nextDeadlineLocked() == kForever &&
         !sourcesArmedLocked();
}

void Runtime::failLocked(DriverState& state, const std::string& text) {
  VirtualTime::FailureHandler handler = state.onFailure;
  runtimeMu.unlock();
  if (handler) {
    handler(text);
  } else {
    fatal(text);
  }
  runtimeMu.lock();
}

bool Runtime::runUntilIdleLocked(MutexLock& lock, DriverState& state) {
  auto limit = std::chrono::steady_clock::now() + state.guard;
  Time seen = gVirtualNow.load(std::memory_order_relaxed);
  while (!idleLocked()) {
    waitForChangeLocked(lock, limit);
    Time reading = gVirtualNow.load(std::memory_order_relaxed);
    if (reading != seen) {
      // The executor moved the clock for a fast-forward: progress, so the
      // guard starts again.
      seen = reading;
      limit = std::chrono::steady_clock::now() + state.guard;
      continue;
    }
    if (std::chrono::steady_clock::now() >= limit && !idleLocked()) {
      failLocked(state, "virtual time: the runtime is still busy after " +
                            std::to_string(state.guard.count()) + " ms of real time; " +
                            reportLocked().describe());
      return false;
    }
  }
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The clock

Time now() {
  if (detail::virtualMode()) {
    return detail::gVirtualNow.load(std::memory_order_acquire);
  }
  return detail::monotonicNow();
}

Time after(Duration d) {
  Time t = now();
  if (d.count() <= 0) return t;
  auto add = static_cast<Time>(d.count());
  return add > kForever - t ? kForever : t + add;
}

}  // namespace dispatch
