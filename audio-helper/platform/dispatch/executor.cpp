#include "audio-helper/platform/dispatch/executor.h"

#include <algorithm>

namespace dispatch::detail {
namespace {

thread_local FiberJob* tlsJob = nullptr;

bool virtualMode() { return gVirtualMode.load(std::memory_order_relaxed); }

}  // namespace

Executor::Executor(Runtime& rt) : rt_(rt) {
  startThread("dispatch.exec", [this] { main(); }).detach();
}

FiberJob* Executor::current() { return tlsJob; }

void Executor::offerLocked(QueueCore& core) {
  if (core.jobs.empty()) return;
  if (core.kind != QueueKind::concurrent) {
    // The main queue's jobs wait for `dispatchMain`, as in real time.
    if (core.kind == QueueKind::main && !rt_.mainRunning) return;
    if (core.inReady || core.running > 0) return;
    core.inReady = true;
  }
  ready_.push_back(Entry{core.shared_from_this(), nullptr});
  wakeLocked();
}

void Executor::readyLocked(FiberJob& job) {
  // A fiber that ends its own wait (its deadline passed as it looked) is
  // running, not suspended: queued, it would be resumed after it ended.
  if (job.queued || &job == tlsJob) return;
  job.queued = true;
  ready_.push_back(Entry{nullptr, &job});
  wakeLocked();
}

void Executor::suspend() {
  FiberJob* job = tlsJob;
  runtimeMu.unlock();
  job->fiber.suspend();
  runtimeMu.lock();
}

void Executor::leaveVirtualLocked() {
  std::deque<Entry> kept;
  for (Entry& entry : ready_) {
    if (entry.job != nullptr) {
      kept.push_back(entry);
    } else {
      entry.core->inReady = false;
    }
  }
  ready_.swap(kept);
}

void Executor::wakeLocked() {
  if (!sleeping_) return;
  sleeping_ = false;
  if (!rt_.deferExecutorWakeLocked()) cv_.notify_one();
}

void Executor::main() {
  MutexLock lock(runtimeMu);
  // The sources were looked at since the last job ran or the clock moved.
  bool looked = false;
  for (;;) {
    if (ready_.empty() && virtualMode() && rt_.sourceEventsDue) {
      rt_.takeSourceEventsLocked();
      looked = true;
    }
    if (ready_.empty()) {
      if (rt_.autoAdvanceLocked()) {
        looked = false;
      } else if (virtualMode() && !looked) {
        rt_.sourceEventsDue = true;  // one look before sleeping
      } else if (rt_.countBlockedLocked()) {
        // A blocking call stopped holding the clock: the runtime may be idle now.
      } else {
        sleepLocked(lock);
      }
      continue;
    }
    looked = false;
    Entry entry = std::move(ready_.front());
    ready_.pop_front();
    if (entry.job != nullptr) {
      entry.job->queued = false;
      runLocked(*entry.job);
    } else {
      startLocked(entry.core);
    }
  }
}

void Executor::startLocked(const std::shared_ptr<QueueCore>& core) {
  bool serial = core->kind != QueueKind::concurrent;
  if (serial) core->inReady = false;
  if (!virtualMode() || core->jobs.empty() || (serial && core->running > 0)) return;
  std::unique_ptr<FiberJob> job;
  if (pool_.empty()) {
    job = std::make_unique<FiberJob>();
  } else {
    job = std::move(pool_.back());
    pool_.pop_back();
  }
  job->core = core;
  job->fiber.start(std::move(core->jobs.front()));
  core->jobs.pop_front();
  rt_.beginJobLocked(*core);
  FiberJob& running = *job.release();  // owned by its fiber until it ends
  runLocked(running);
}

void Executor::runLocked(FiberJob& job) {
  tlsJob = &job;
  setCurrentCore(job.core.get());
  runtimeMu.unlock();
  job.fiber.resume();
  runtimeMu.lock();
  setCurrentCore(nullptr);
  tlsJob = nullptr;
  if (!job.fiber.finished()) return;  // suspended in a wait
  std::shared_ptr<QueueCore> core = std::move(job.core);
  pool_.emplace_back(&job);
  rt_.endJobLocked(*core);
  if (virtualMode()) {
    offerLocked(*core);
  } else {
    rt_.handOverLocked(*core);
  }
}

void Executor::sleepLocked(MutexLock& lock) {
  rt_.notifyDriversLocked();  // the executor has settled
  sleeping_ = true;
  bool driving = rt_.driver != nullptr && rt_.driver->autoAdvance;
  if (driving) rt_.driverSleepsLocked(true);
  // After virtual time, a fiber that still waits with a deadline times out
  // on the real clock.
  // A blocking call's grace ends on the real clock too.
  Time deadline =
      std::min(virtualMode() ? kForever : rt_.fiberDeadlineLocked(), rt_.graceEndLocked());
  if (deadline == kForever) {
    lock.wait(cv_);
  } else {
    lock.waitUntil(cv_, toTimePoint(deadline));
  }
  sleeping_ = false;
  if (driving) rt_.driverSleepsLocked(false);
  if (!virtualMode()) rt_.rouseFibersDueLocked();
}

}  // namespace dispatch::detail
