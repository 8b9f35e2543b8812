#include "audio-helper/platform/dispatch/real_scheduler.h"

namespace dispatch::detail {
namespace {

// The largest pool of one global queue. Jobs that block forever each hold a
// worker, so the pool grows while jobs wait; the cap only stops a burst of
// short jobs from starting a thread each.
constexpr int kMaxPoolThreads = 64;

}  // namespace

RealScheduler::RealScheduler(Runtime& rt) : rt_(rt) {
  startThread("dispatch.clock", [this] { clockMain(); }).detach();
}

void RealScheduler::startLocked() {
  inCharge_ = true;
  clockCv_.notify_one();
}

void RealScheduler::stopLocked() {
  inCharge_ = false;
  clockCv_.notify_one();  // it sleeps through virtual time
}

void RealScheduler::runnableLocked(QueueCore& core) {
  if (serveLocked(core)) wakeWorkerLocked(core);
}

bool RealScheduler::postLocked(QueueCore& core, Job job) {
  // A timer of this queue that fell due while its worker was busy goes ahead
  // of the new job, as it would have had it fired on time.
  if (workerTimedLocked(core) && !rt_.timers.empty()) {
    const Time t = monotonicNow();
    if (rt_.timers.begin()->first.first <= t) fireDue(t);
  }
  core.jobs.push_back(std::move(job));
  return serveLocked(core);
}

bool RealScheduler::serveLocked(QueueCore& core) {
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

void RealScheduler::wakeWorkerLocked(QueueCore& core) {
  if (firing_) {
    deferredWakes_.push_back(core.shared_from_this());
  } else {
    core.cv.notify_one();
  }
}

void RealScheduler::timerAddedLocked(QueueCore& target, Time deadline) {
  // Whoever fires it must wake for it if it sleeps past it.
  if (!workerTimedLocked(target)) {
    if (deadline < clockSleepsUntil_) clockCv_.notify_one();
  } else if (deadline < target.parkedUntil && !target.woken) {
    target.woken = true;
    wakeWorkerLocked(target);
  }
}

void RealScheduler::parkLocked(MutexLock& lock, Waiter& w) {
  if (w.deadline == kForever) {
    lock.wait(w.cv);
  } else {
    lock.waitUntil(w.cv, toTimePoint(w.deadline));
  }
}

void RealScheduler::sourceEventLocked(ReadSourceImpl* source) {
  if (source != nullptr) {
    sourceReadableLocked(*source);
  } else {
    rt_.deliverSignalsLocked();
  }
}

// ---------------------------------------------------------------------------
// Workers

bool RealScheduler::workerMayRunLocked(const QueueCore& core) const {
  return !core.jobs.empty() && inChargeLocked() &&
         (core.kind == QueueKind::concurrent || core.running == 0);
}

bool RealScheduler::workerTimedLocked(const QueueCore& core) const {
  return core.kind == QueueKind::serial && core.threads > 0;
}

void RealScheduler::runOneLocked(QueueCore& core) {
  Job job = std::move(core.jobs.front());
  core.jobs.pop_front();
  rt_.beginJobLocked(core);
  if (core.kind == QueueKind::concurrent) --core.idleThreads;
  runtimeMu.unlock();
  QueueCore* outer = currentCore();
  setCurrentCore(&core);
  job();
  job = nullptr;  // the job's captures die outside the lock too
  setCurrentCore(outer);
  runtimeMu.lock();
  rt_.endJobLocked(core);
  if (core.kind == QueueKind::concurrent) ++core.idleThreads;
}

void RealScheduler::workerMain(const std::shared_ptr<QueueCore>& core) {
  MutexLock lock(runtimeMu);
  for (;;) {
    fireOwnDue(*core);
    if (workerMayRunLocked(*core)) {
      runOneLocked(*core);
    } else if (core->kind == QueueKind::serial && !core->referenced) {
      core->threads = 0;  // a later job starts a new one
      // Its timers are the clock thread's again.
      if (rt_.earliestTimerLocked(*core) < clockSleepsUntil_) clockCv_.notify_one();
      return;
    } else {
      parkWorkerLocked(lock, *core);
    }
  }
}

Time RealScheduler::timerDueLocked(const QueueCore* worker) const {
  if (!inChargeLocked()) return kForever;
  if (worker != nullptr) {
    return workerTimedLocked(*worker) ? rt_.earliestTimerLocked(*worker) : kForever;
  }
  for (const auto& [key, entry] : rt_.timers) {
    if (!workerTimedLocked(*entry.target)) return key.first;
  }
  return kForever;
}

void RealScheduler::fireOwnDue(QueueCore& core) {
  const Time due = timerDueLocked(&core);
  if (due == kForever) return;
  const Time t = monotonicNow();
  if (t >= due) fireDue(t);
}

void RealScheduler::parkWorkerLocked(MutexLock& lock, QueueCore& core) {
  const Time due = timerDueLocked(&core);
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

void RealScheduler::serveMain() {
  QueueCore& main = *rt_.mainCore;
  MutexLock lock(runtimeMu);
  if (rt_.mainRunning) fatal("dispatchMain() called twice");
  rt_.mainRunning = true;
  rt_.mainThread = pthread_self();
  main.threads = 1;
  pthread_sigmask(SIG_BLOCK, &rt_.watchedSignals, nullptr);
  // Jobs queued before now may start (under whichever scheduler is in charge).
  if (!main.jobs.empty()) rt_.schedulerLocked().runnableLocked(main);
  for (;;) {
    if (rt_.mainMaskStale) {
      // A signal source was made on another thread: its signal must stay
      // pending here too, before any later job can send it.
      rt_.mainMaskStale = false;
      pthread_sigmask(SIG_BLOCK, &rt_.watchedSignals, nullptr);
    }
    if (workerMayRunLocked(main)) {
      runOneLocked(main);
    } else {
      lock.wait(main.cv);
    }
  }
}

// ---------------------------------------------------------------------------
// The clock thread

void RealScheduler::fireDue(Time t) {
  firing_ = true;
  rt_.fireDueLocked(t);
  firing_ = false;
  if (deferredWakes_.empty()) return;
  std::vector<std::shared_ptr<QueueCore>> waking;
  waking.swap(deferredWakes_);
  runtimeMu.unlock();
  for (const auto& core : waking) core->cv.notify_one();
  runtimeMu.lock();
  // A queue dying here has drained; its end takes only the registry's lock.
  waking.clear();
  if (deferredWakes_.capacity() == 0) deferredWakes_.swap(waking);  // no allocation per tick
}

void RealScheduler::clockMain() {
  MutexLock lock(runtimeMu);
  for (;;) {
    const Time next = timerDueLocked(nullptr);
    const Time t = next == kForever ? 0 : monotonicNow();
    if (t >= next) {
      fireDue(t);
      continue;
    }
    clockSleepsUntil_ = next;
    if (next == kForever) {
      lock.wait(clockCv_);
    } else {
      lock.waitUntil(clockCv_, toTimePoint(next));
    }
    clockSleepsUntil_ = 0;
  }
}

}  // namespace dispatch::detail
