// Blocking calls: a job on the executor hands its real system call to a
// thread of its own, so that the call holds neither the executor nor, past
// a short grace, the virtual clock.
#include <deque>
#include <exception>

#include "audio-helper/platform/dispatch/executor.h"
#include "audio-helper/platform/dispatch/runtime.h"

namespace dispatch {
namespace detail {
namespace {

// Real threads that run blocking calls, one call each at a time. A thread
// that finishes a call waits for the next; the pool grows to the most calls
// in flight at once and never shrinks. Threading: any thread; `mu_` is a
// leaf lock.
class CallThreads {
 public:
  static CallThreads& get() {
    static CallThreads* threads = new CallThreads();  // never destroyed: threads outlive main()
    return *threads;
  }

  void run(Job call) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    calls_.push_back(std::move(call));
    // An idle thread woken for an earlier call may not have taken it yet:
    // every queued call needs an idle thread of its own.
    if (calls_.size() > static_cast<std::size_t>(idle_)) {
      startThread("dispatch.block", [this] { main(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void main() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (calls_.empty()) {
        ++idle_;
        lock.wait(cv_);
        --idle_;
        continue;
      }
      Job call = std::move(calls_.front());
      calls_.pop_front();
      lock.unlock();
      call();
      call = nullptr;
      lock.lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> calls_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;
};

}  // namespace
}  // namespace detail

void blockingCall(const std::function<void()>& call) {
  using detail::Runtime;
  // Only a fiber has others to let run; a real thread blocks as itself.
  if (detail::Executor::current() == nullptr) {
    call();
    return;
  }
  Runtime& rt = Runtime::get();
  detail::Waiter waiter;
  std::exception_ptr error;
  MutexLock lock(detail::runtimeMu);
  ++rt.blockingCalls;
  waiter.graceEnds = detail::monotonicNow() + static_cast<Time>(Duration(kBlockingGrace).count());
  detail::CallThreads::get().run([&call, &waiter, &error, &rt] {
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    MutexLock g(detail::runtimeMu);
    --rt.blockingCalls;
    rt.wakeLocked(waiter, true);
  });
  rt.waitLocked(lock, waiter);
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

}  // namespace dispatch
