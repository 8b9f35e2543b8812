// The client library's main-loop lock as the lock analysis sees it: the
// fields that the library's callbacks and the callers of a connection or a
// record stream share are marked `GUARDED_BY` it, and the helpers that need
// it `REQUIRES` it, so that Clang rejects an access without it.
//
//   MainLoopGuard guard(connection->loopLock());   // a caller's thread
//   connection->loopLock().assertHeld();            // in a library callback
//
// The library runs its callbacks with the lock held: on the main-loop
// thread, or (a state change within a connect call) on the thread that
// holds it through this class. A callback says so with `assertHeld`, which
// checks it where queue checks are compiled in.
//
// Threading: `lock`/`MainLoopGuard` from any thread but the main loop's;
// `assertHeld` where the lock is held.
#pragma once

#include <pulse/thread-mainloop.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audio-helper/platform/dispatch/thread_annotations.h"

namespace platform::linux_os::pulse {

class CAPABILITY("mutex") MainLoopLock {
 public:
  explicit MainLoopLock(pa_threaded_mainloop* loop) : loop_(loop) {}
  MainLoopLock(const MainLoopLock&) = delete;
  MainLoopLock& operator=(const MainLoopLock&) = delete;

  // The library's lock; the analysis cannot see inside it.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    pa_threaded_mainloop_lock(loop_);
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    pa_threaded_mainloop_unlock(loop_);
  }

  // In a library callback: the lock is held.
  void assertHeld() const OSTREL_THREAD_ANNOTATION(assert_capability(this)) {
#ifdef OSTREL_QUEUE_CHECKS
    if (!pa_threaded_mainloop_in_thread(loop_) &&
        holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      std::fputs("pulse: a main-loop callback ran without the main-loop lock\n", stderr);
      std::abort();
    }
#endif
  }

 private:
  pa_threaded_mainloop* const loop_;
  // The thread that holds the lock through `lock`, for `assertHeld`.
  std::atomic<std::thread::id> holder_;
};

// Holds a main-loop lock for a scope.
class SCOPED_CAPABILITY MainLoopGuard {
 public:
  explicit MainLoopGuard(MainLoopLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~MainLoopGuard() RELEASE() { lock_.unlock(); }
  MainLoopGuard(const MainLoopGuard&) = delete;
  MainLoopGuard& operator=(const MainLoopGuard&) = delete;

 private:
  MainLoopLock& lock_;
};

}  // namespace platform::linux_os::pulse
