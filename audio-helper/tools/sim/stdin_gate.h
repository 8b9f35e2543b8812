// A pipe between the process's real standard input and descriptor 0, so
// that a scenario can end standard input at a set time while the real one
// stays open: a thread copies the real input into the pipe until it ends or
// the gate is closed; closing the gate closes the pipe's write end, and the
// helper reads end of file. The gate's own descriptors are close-on-exec at
// 10 or above, clear of the helper's descriptors 0 to 3.
//
// Threading: `install` on the main thread before anything watches
// descriptor 0; `close` from any thread. The copying thread blocks every
// signal, so process-directed signals still reach the helper's signal
// sources.
#pragma once

#include <memory>
#include <mutex>

namespace scenario {

class StdinGate {
 public:
  static std::shared_ptr<StdinGate> install();
  void close();

 private:
  void copy(int realInput);

  std::mutex lock_;
  int writeEnd_ = -1;  // guarded by lock_
};

}  // namespace scenario
