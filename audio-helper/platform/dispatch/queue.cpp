// Queues: the `Queue` objects handed out, over the runtime's `QueueCore`s.
#include <cstddef>

#include "audio-helper/platform/dispatch/real_scheduler.h"

namespace dispatch {
namespace detail {
namespace {

// A queue handed out to callers. Threading: any method from any thread. A
// serial queue's worker thread ends once this object is gone and the queue
// has drained; jobs still queued (or due later) run first.
class QueueImpl final : public Queue {
 public:
  explicit QueueImpl(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}

  ~QueueImpl() override {
    if (core_->kind != QueueKind::serial) return;
    MutexLock g(runtimeMu);
    core_->referenced = false;
    core_->cv.notify_all();
  }

  const std::string& label() const override { return core_->label; }
  Qos qos() const override { return core_->qos; }

  void async(Job job) override { Runtime::get().post(*core_, std::move(job)); }

  void sync(const Job& job) override {
    if (isCurrent()) {
      if (core_->kind == QueueKind::concurrent) {
        job();  // a concurrent queue may run it alongside the caller's job
        return;
      }
      fatal("sync onto the queue \"" + core_->label +
            "\" from one of its own jobs would wait for itself forever");
    }
    Runtime& rt = Runtime::get();
    Waiter waiter;
    MutexLock lock(runtimeMu);
    rt.pushLocked(*core_, [&job, &waiter, &rt] {
      job();
      MutexLock g(runtimeMu);
      rt.wakeLocked(waiter, true);
    });
    rt.waitLocked(lock, waiter);
  }

  void asyncAfter(Duration delay, Job job) override {
    Runtime& rt = Runtime::get();
    MutexLock g(runtimeMu);
    Time deadline = after(delay);
    if (delay.count() <= 0 || deadline <= now()) {
      rt.pushLocked(*core_, std::move(job));
    } else {
      rt.addTimerLocked(deadline, TimerEntry{core_, std::move(job), nullptr});
    }
  }

  bool isCurrent() const override { return currentCore() == core_.get(); }

  const std::shared_ptr<QueueCore>& core() const { return core_; }

 private:
  std::shared_ptr<QueueCore> core_;
};

}  // namespace

std::shared_ptr<QueueCore> coreOf(const QueuePtr& queue) {
  auto* impl = dynamic_cast<QueueImpl*>(queue.get());
  if (impl == nullptr) fatal("a source or job needs a queue made by the dispatch runtime");
  return impl->core();
}

}  // namespace detail

QueuePtr makeSerialQueue(std::string label, Qos qos) {
  return std::make_shared<detail::QueueImpl>(
      std::make_shared<detail::QueueCore>(std::move(label), qos, detail::QueueKind::serial));
}

QueuePtr globalQueue(Qos qos) {
  static const QueuePtr* queues = [] {
    auto& rt = detail::Runtime::get();
    auto* q = new QueuePtr[5];  // never destroyed: jobs may use them during exit
    for (std::size_t i = 0; i < 5; ++i)
      q[i] = std::make_shared<detail::QueueImpl>(rt.globalCores[i]);
    return q;
  }();
  return queues[static_cast<std::size_t>(qos)];
}

QueuePtr mainQueue() {
  static const QueuePtr* queue =
      new QueuePtr(std::make_shared<detail::QueueImpl>(detail::Runtime::get().mainCore));
  return *queue;
}

void dispatchMain() { detail::Runtime::get().real().serveMain(); }

std::optional<std::string> currentQueueLabel() {
  std::optional<std::string> label;
  if (const detail::QueueCore* core = detail::currentCore()) label = core->label;
  return label;
}

}  // namespace dispatch
