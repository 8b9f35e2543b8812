#include "audio-helper/platform/dispatch/runtime.h"

#include "audio-helper/platform/dispatch/real_scheduler.h"
#include "audio-helper/platform/dispatch/virtual_scheduler.h"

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
  // A serial queue's job queued behind one that waits cannot start.
  return kind == QueueKind::concurrent || running == 0;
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
  real_ = new RealScheduler(*this);
  scheduler_ = real_;
  startEventThread();
}

VirtualScheduler& Runtime::virtualSchedulerLocked() {
  if (virtual_ == nullptr) virtual_ = new VirtualScheduler(*this);
  return *virtual_;
}

std::vector<std::string> Runtime::busyQueuesLocked() const {
  std::vector<std::string> busy;
  MutexLock g(registry().mu);
  for (const auto& [made, core] : registry().cores) {
    // The main queue's jobs wait for `dispatchMain` under either scheduler,
    // and a serial queue's behind a job that waits stay queued.
    const bool served = core->kind != QueueKind::main || mainRunning;
    if (served ? core->busyLocked() : core->running > core->waiting) {
      busy.push_back(core->label);
    }
  }
  // A job waiting on a real thread would run on beside the executor.
  for (const Waiter* w : waiters_) {
    if (w->core != nullptr && !w->done && w->fiber == nullptr) busy.push_back(w->core->label);
  }
  return busy;
}

void Runtime::handOverLocked(MutexLock& lock, Scheduler& next) {
  // A job that began under one scheduler would otherwise end under the
  // other, with its thread or fiber in the wrong hands. A job that has
  // signalled its caller may still be returning: that wait is short.
  const auto limit = std::chrono::steady_clock::now() + kHandOverGuard;
  std::vector<std::string> busy = busyQueuesLocked();
  while (!busy.empty() && std::chrono::steady_clock::now() < limit) {
    ++quietWaiters_;
    lock.waitUntil(quietCv_, limit);
    --quietWaiters_;
    busy = busyQueuesLocked();
  }
  if (!busy.empty()) {
    std::string names;
    for (const auto& label : busy) names += (names.empty() ? "" : ", ") + label;
    fatal("virtual time may only start or end while no job is queued or running; busy: [" + names +
          "]");
  }
  scheduler_->stopLocked();
  scheduler_ = &next;
  next.startLocked();
  // Threads parked in a wait look at it again under the new scheduler.
  for (Waiter* w : waiters_) {
    if (w->fiber == nullptr) w->cv.notify_one();
  }
}

void Runtime::pushLocked(QueueCore& core, Job job) {
  core.jobs.push_back(std::move(job));
  scheduler_->runnableLocked(core);
}

void Runtime::post(QueueCore& core, Job job) {
  MutexLock lock(runtimeMu);
  const bool wake = scheduler_->postLocked(core, std::move(job));
  lock.unlock();
  if (wake) core.cv.notify_one();  // the caller keeps `core` alive
}

bool Scheduler::postLocked(QueueCore& core, Job job) {
  Runtime::get().pushLocked(core, std::move(job));
  return false;
}

void Runtime::beginJobLocked(QueueCore& core) {
  ++core.running;
  ++running_;
}

void Runtime::endJobLocked(QueueCore& core) {
  --core.running;
  --running_;
  if (quietWaiters_ > 0) quietCv_.notify_all();
}

// ---------------------------------------------------------------------------
// The idle rule

bool Runtime::idleLocked(bool sourcesChecked) {
  if (running_ != waiting_) return false;
  if (!scheduler_->settledLocked()) return false;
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

void Runtime::advanceClockLocked(Time t) {
  if (t > gVirtualNow.load(std::memory_order_relaxed)) {
    gVirtualNow.store(t, std::memory_order_release);
  }
  fireDueLocked(t);
  for (Waiter* w : waiters_) {
    if (!w->done && w->deadline <= t) wakeLocked(*w, false);
  }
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
