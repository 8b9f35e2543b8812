#include "audio-helper/platform/dispatch/executor.h"

#include <algorithm>

namespace dispatch::detail {
namespace {

thread_local FiberJob* tlsJob = nullptr;

}  // namespace

Executor::Executor(Runtime& rt, VirtualScheduler& scheduler) : rt_(rt), scheduler_(scheduler) {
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

void Executor::wakeLocked() {
  if (!sleeping_) return;
  sleeping_ = false;
  if (!scheduler_.deferExecutorWakeLocked()) cv_.notify_one();
}

void Executor::main() {
  MutexLock lock(runtimeMu);
  // The sources were looked at since the last job ran or the clock moved.
  bool looked = false;
  for (;;) {
    if (ready_.empty()) {
      if (!scheduler_.executorStepLocked(looked)) sleepLocked(lock);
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
  if (core->jobs.empty() || (serial && core->running > 0)) return;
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
  // The queue's next job goes to the scheduler in charge (the real one, for
  // a job that waited on past the end of virtual time).
  if (!core->jobs.empty()) rt_.schedulerLocked().runnableLocked(*core);
}

void Executor::sleepLocked(MutexLock& lock) {
  const bool counted = scheduler_.executorSleepsLocked();
  sleeping_ = true;
  // A blocking call's grace ends on the real clock.
  const Time deadline = rt_.graceEndLocked();
  if (deadline == kForever) {
    lock.wait(cv_);
  } else {
    lock.waitUntil(cv_, toTimePoint(deadline));
  }
  sleeping_ = false;
  scheduler_.executorWokeLocked(counted);
}

}  // namespace dispatch::detail
