// A gate in front of the handlers that a source runs on one queue (I/O
// blocks, chunk and event handlers, observers): a handler runs only while the
// gate is open, and `close` waits for a handler that is running, so that once
// it returns no handler runs again. A handler may close its own gate (the
// caller is then on the gate's queue, and `close` does not wait for itself).
//
// Threading: `run` on the gate's queue only; `open`, `close` and `isOpen`
// from any thread; `onCloseWaits` before the gate is shared. The lock is a leaf lock held for a few
// statements, never while a handler runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <utility>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/dispatch/queue_check.h"

namespace platform {

class HandlerGate {
 public:
  explicit HandlerGate(dispatch::QueuePtr queue, bool open = true)
      : queue_(std::move(queue)), open_(open) {}
  HandlerGate(const HandlerGate&) = delete;
  HandlerGate& operator=(const HandlerGate&) = delete;

  // Runs `handler` when the gate is open; false when it is closed.
  template <class Handler>
  bool run(Handler&& handler) EXCLUDES(mu_) {
    ASSERT_ON_QUEUE(queue_);
    {
      dispatch::MutexLock guard(mu_);
      if (!open_) return false;
      running_ = true;
    }
    std::forward<Handler>(handler)();
    dispatch::MutexLock guard(mu_);
    running_ = false;
    idle_.notify_all();
    return true;
  }

  // Lets handlers run again.
  void open() EXCLUDES(mu_);
  // Stops handlers from running and waits for one that is running, unless
  // the caller is on the gate's queue (a handler closing its own gate).
  void close() EXCLUDES(mu_);
  bool isOpen() const EXCLUDES(mu_);

  // For tests: `hook` runs (on the closing thread, without the lock) once a
  // `close` has found a handler running and will not return before it ends,
  // so a test can let the handler finish at that moment instead of guessing
  // when the close has got that far.
  void onCloseWaits(std::function<void()> hook) EXCLUDES(mu_);

 private:
  const dispatch::QueuePtr queue_;
  mutable dispatch::Mutex mu_;
  std::condition_variable idle_;
  bool open_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  std::function<void()> closeWaits_ GUARDED_BY(mu_);
};

}  // namespace platform
