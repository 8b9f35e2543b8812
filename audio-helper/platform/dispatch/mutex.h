// A leaf lock the thread-safety analysis understands: `Mutex` is a
// std::mutex marked as a capability, `MutexLock` holds it for a scope.
//
//   dispatch::Mutex mu_;
//   std::condition_variable cv_;
//   bool ready_ GUARDED_BY(mu_) = false;
//
//   void waitReady() EXCLUDES(mu_) {
//     dispatch::MutexLock lock(mu_);
//     while (!ready_) lock.wait(cv_);
//   }
//
// Condition variables wait through the `MutexLock` (it holds a
// std::unique_lock underneath). Write the wait as a loop in the function
// body, as above, rather than with a predicate lambda: the analysis does not
// know that a lambda runs with the lock held.
//
// Threading: any thread; these are locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "audio-helper/platform/dispatch/thread_annotations.h"

namespace dispatch {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The analysis cannot see inside std::mutex, so these bodies are skipped;
  // the attributes still hold for every caller.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return mu_.try_lock(); }

  // The std::mutex underneath, for code that needs one (a std::unique_lock
  // of its own). Holding it counts as holding this lock.
  std::mutex& native() RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS : lock_(mu.native()) {}
  ~MutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the lock for a stretch (a call that must not run under it)
  // and takes it back.
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { lock_.unlock(); }
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { lock_.lock(); }

  // Waits on `cv`, releasing the lock meanwhile; it is held again on return.
  // Wake-ups may be spurious: call it in a loop over the condition.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class D>
  std::cv_status waitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, D>& deadline) {
    return cv.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace dispatch
