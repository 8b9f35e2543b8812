// What a callback running on another thread gathered, for the test thread
// to wait on: the callback updates a value under a lock, the test waits until
// a condition on it holds (or a patience runs out) and reads a copy.
//
// Threading: any thread; `update` and the conditions run under the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::linux_os::pulse::testing {

template <class T>
class Gathered {
 public:
  static constexpr std::chrono::seconds kPatience{10};

  template <class Update>
  void update(Update&& change) {
    std::lock_guard<std::mutex> guard(lock_);
    change(value_);
    changed_.notify_all();
  }
  // True once `holds(value)` is; false when the patience ran out first.
  template <class Pred>
  bool waitFor(Pred holds) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, kPatience, [&] { return holds(value_); });
  }
  // Makes the waiters look again (something outside the value changed).
  void poke() { changed_.notify_all(); }
  T get() {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  T value_;
};

}  // namespace platform::linux_os::pulse::testing
