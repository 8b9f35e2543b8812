// Compiled by the thread_safety_analysis check, which expects Clang to
// reject it twice: a guarded field of a class of its own, and a field of the
// dispatch runtime's core, are written without their lock.
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/dispatch/runtime.h"

class Counter {
 public:
  void increment() { ++count_; }

 private:
  dispatch::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter counter;
  counter.increment();
  dispatch::detail::Runtime::get().sourceEventsDue = true;
}
