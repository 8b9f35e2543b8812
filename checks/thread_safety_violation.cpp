// Compiled by the thread_safety_analysis check, which expects Clang to
// reject it: a guarded field is written without its lock.
#include "audio-helper/platform/dispatch/mutex.h"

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
}
