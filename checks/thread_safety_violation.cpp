// Compiled by the thread_safety_analysis check, which expects Clang to
// reject it three times: a guarded field of a class of its own and a field
// of the dispatch runtime's core are written without their lock, and the
// sound server connection's context is read without the main-loop lock.
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/dispatch/runtime.h"
#include "audio-helper/platform/linux/pulse/connection.h"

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
  auto connection = platform::linux_os::pulse::Connection::open(nullptr, nullptr);
  return connection && connection->context() ? 1 : 0;
}
