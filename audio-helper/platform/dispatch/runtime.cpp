#include "audio-helper/platform/dispatch/runtime.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace dispatch {
namespace detail {

std::atomic<bool> gVirtualMode{false};
std::atomic<Time> gVirtualNow{0};

namespace {

thread_local QueueCore* tlsCore = nullptr;

// The largest pool of one global queue. Jobs that block forever each hold a
// worker, so the pool grows while jobs wait; the cap only stops a burst of
// short jobs from starting a thread each.
constexpr int kMaxPoolThreads = 64;

std::chrono::steady_clock::time_point toTimePoint(Time t) {
  // libstdc++'s steady_clock is CLOCK_MONOTONIC, the real-time clock here.
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
}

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

// Every live queue, for the idle check and the reports. Its own leaf lock is
// taken alone or inside `Runtime::mu`, so a queue may die anywhere.
struct Registry {
  Mutex mu;
  std::set<QueueCore*> cores GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads outlive main()
  return *r;
}

}  // namespace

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

std::thread startThread(std::function<void()> body) {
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
    thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    fatal(std::string("cannot start a thread: ") + e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

QueueCore* currentCore() { return tlsCore; }

// ---------------------------------------------------------------------------
// Queues

QueueCore::QueueCore(std::string label_, Qos qos_, QueueKind kind_)
    : label(std::move(label_)), qos(qos_), kind(kind_) {
  MutexLock g(registry().mu);
  registry().cores.insert(this);
}

QueueCore::~QueueCore() {
  MutexLock g(registry().mu);
  registry().cores.erase(this);
}

bool QueueCore::busyLocked() const {
  if (running > waiting) return true;
  if (jobs.empty()) return false;
  switch (kind) {
    case QueueKind::serial:
    case QueueKind::main:
      return running == 0;  // otherwise queued behind a job that waits
    case QueueKind::concurrent:
      return idleThreads > 0 || threads < kMaxPoolThreads;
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
  startThread([this] { clockMain(); }).detach();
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
  bool wake = true;
  switch (core.kind) {
    case QueueKind::serial:
      if (core.threads == 0) {
        core.threads = 1;
        startThread([this, c = core.shared_from_this()] { workerMain(c); }).detach();
        wake = false;
      }
      break;
    case QueueKind::concurrent:
      if (core.jobs.size() > static_cast<std::size_t>(core.idleThreads) &&
          core.threads < kMaxPoolThreads) {
        ++core.threads;
        ++core.idleThreads;
        startThread([this, c = core.shared_from_this()] { workerMain(c); }).detach();
        wake = false;
      }
      break;
    case QueueKind::main:
      break;
  }
  return wake;
}

void Runtime::pushLocked(QueueCore& core, Job job) {
  if (enqueueLocked(core, std::move(job))) wakeWorkerLocked(core);
}

void Runtime::post(QueueCore& core, Job job) {
  std::unique_lock<std::mutex> lock(mu);
  bool wake = enqueueLocked(core, std::move(job));
  lock.unlock();
  if (wake) core.cv.notify_one();  // the caller keeps `core` alive
}

void Runtime::runOneLocked(std::unique_lock<std::mutex>& lock, QueueCore& core) {
  Job job = std::move(core.jobs.front());
  core.jobs.pop_front();
  ++core.running;
  ++running_;
  if (core.kind == QueueKind::concurrent) --core.idleThreads;
  lock.unlock();
  QueueCore* outer = tlsCore;
  tlsCore = &core;
  job();
  job = nullptr;  // the job's captures die outside the lock too
  tlsCore = outer;
  lock.lock();
  --core.running;
  --running_;
  if (core.kind == QueueKind::concurrent) ++core.idleThreads;
  if (driverShouldWakeLocked()) {
    // Wake the driver with the lock released, so it does not wake only to
    // block on `mu` until this worker parks.
    lock.unlock();
    idleCv.notify_all();
    lock.lock();
  }
}

void Runtime::workerMain(const std::shared_ptr<QueueCore>& core) {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    while (core->jobs.empty()) {
      if (core->kind == QueueKind::serial && !core->referenced) {
        core->threads = 0;
        return;
      }
      core->cv.wait(lock);
    }
    runOneLocked(lock, *core);
  }
}

void Runtime::serveMainQueue() {
  std::unique_lock<std::mutex> lock(mu);
  if (mainRunning) fatal("dispatchMain() called twice");
  mainRunning = true;
  mainThread = pthread_self();
  mainCore->threads = 1;
  pthread_sigmask(SIG_BLOCK, &watchedSignals, nullptr);
  for (;;) {
    while (mainCore->jobs.empty()) mainCore->cv.wait(lock);
    runOneLocked(lock, *mainCore);
  }
}

// ---------------------------------------------------------------------------
// Timers

TimerKey Runtime::addTimerLocked(Time deadline, TimerEntry entry) {
  TimerKey key{deadline, ++timerSeq_};
  bool earliest = timers.empty() || key < timers.begin()->first;
  timers.emplace(key, std::move(entry));
  if (earliest) clockCv.notify_one();
  notifyDriversLocked();
  return key;
}

void Runtime::removeTimerLocked(const TimerKey& key) { timers.erase(key); }

void Runtime::fireDueLocked(Time t) {
  while (!timers.empty() && timers.begin()->first.first <= t) {
    auto node = timers.extract(timers.begin());
    TimerEntry& entry = node.mapped();
    if (entry.timer != nullptr) {
      timerFireLocked(*entry.timer, node.key().first, t);
    } else {
      pushLocked(*entry.core, std::move(entry.job));
    }
  }
}

void Runtime::clockMain() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (gVirtualMode.load(std::memory_order_relaxed) || timers.empty()) {
      clockCv.wait(lock);
      continue;
    }
    Time next = timers.begin()->first.first;
    Time t = monotonicNow();
    if (t >= next) {
      // The workers that get jobs are woken once `mu` is free, so that they
      // do not wake only to block on it while this thread fires the rest.
      deferWakes_ = true;
      fireDueLocked(t);
      deferWakes_ = false;
      wakeDeferred(lock);
    } else {
      clockCv.wait_until(lock, toTimePoint(next));
    }
  }
}

// ---------------------------------------------------------------------------
// Simulation-aware waits

void Runtime::waitLocked(std::unique_lock<std::mutex>& lock, Waiter& w) {
  waiters_.push_back(&w);
  if (QueueCore* core = tlsCore) {
    w.core = core;
    w.counted = true;
    ++waiting_;
    ++core->waiting;
    notifyDriversLocked();
  }
  while (!w.done) {
    if (w.deadline != kForever && now() >= w.deadline) {
      wakeLocked(w, false);
      break;
    }
    if (gVirtualMode.load(std::memory_order_relaxed) || w.deadline == kForever) {
      w.cv.wait(lock);  // in virtual time the driver wakes it at its deadline
    } else {
      w.cv.wait_until(lock, toTimePoint(w.deadline));
    }
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
}

void Runtime::rouseWaitersLocked() {
  for (Waiter* w : waiters_) w->cv.notify_one();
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
  w.cv.notify_one();
}

// ---------------------------------------------------------------------------
// Virtual time

bool Runtime::driverShouldWakeLocked() {
  // Only a driver that waits, and only once the runtime has settled: a hop
  // from queue to queue leaves no job running for a moment, and waking the
  // driver there would cost a switch of threads for nothing.
  return driversWaiting_ > 0 && gVirtualMode.load(std::memory_order_relaxed) &&
         running_ == waiting_ && idleLocked();
}

void Runtime::notifyDriversLocked() {
  if (driverShouldWakeLocked()) idleCv.notify_all();
}

void Runtime::waitForChangeLocked(std::unique_lock<std::mutex>& lock,
                                  std::chrono::steady_clock::time_point limit) {
  ++driversWaiting_;
  if (limit == std::chrono::steady_clock::time_point::max()) {
    idleCv.wait(lock);
  } else {
    idleCv.wait_until(lock, limit);
  }
  --driversWaiting_;
}

bool Runtime::idleLocked() {
  if (running_ != waiting_) return false;
  {
    MutexLock g(registry().mu);
    for (QueueCore* core : registry().cores) {
      if (core->busyLocked()) return false;
    }
  }
  return !sourcesReadyLocked();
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

void Runtime::advanceTo(std::unique_lock<std::mutex>& lock, Time t) {
  deferWakes_ = true;
  advanceToLocked(t);
  deferWakes_ = false;
  wakeDeferred(lock);
}

void Runtime::wakeDeferred(std::unique_lock<std::mutex>& lock) {
  if (deferredWakes_.empty()) return;
  std::vector<std::shared_ptr<QueueCore>> waking;
  waking.swap(deferredWakes_);
  lock.unlock();
  for (const auto& core : waking) core->cv.notify_one();
  lock.lock();
  // A queue dying here has drained; its end takes only the registry's lock.
  waking.clear();
  if (deferredWakes_.capacity() == 0) deferredWakes_.swap(waking);  // no allocation per step
}

BusyReport Runtime::reportLocked() {
  BusyReport report;
  {
    MutexLock g(registry().mu);
    for (QueueCore* core : registry().cores) {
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
  return waiting_ > 0 && nextDeadlineLocked() == kForever && !sourcesArmedLocked();
}

void Runtime::failLocked(std::unique_lock<std::mutex>& lock, DriverState& state,
                         const std::string& text) {
  VirtualTime::FailureHandler handler = state.onFailure;
  lock.unlock();
  if (handler) {
    handler(text);
  } else {
    fatal(text);
  }
  lock.lock();
}

bool Runtime::runUntilIdleLocked(std::unique_lock<std::mutex>& lock, DriverState& state) {
  auto limit = std::chrono::steady_clock::now() + state.guard;
  while (!idleLocked()) {
    waitForChangeLocked(lock, limit);
    if (std::chrono::steady_clock::now() >= limit && !idleLocked()) {
      failLocked(lock, state,
                 "virtual time: the runtime is still busy after " +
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
  if (detail::gVirtualMode.load(std::memory_order_relaxed)) {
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
