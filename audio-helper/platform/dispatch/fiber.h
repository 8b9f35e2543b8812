// A user-space fiber: a stack of its own and a saved context, so that a job
// the executor runs can suspend in a simulation-aware wait while other jobs
// run on the same thread.
//
// Threading: a fiber belongs to the thread that resumes it (the executor)
// and only ever runs there. `resume` is called from that thread's own stack,
// `suspend` from the fiber's stack; neither is called with a lock held that
// the other side takes. Switches are annotated for AddressSanitizer and
// ThreadSanitizer, so both follow the stacks.
#pragma once

#include <ucontext.h>

#include <cstddef>

#include "audio-helper/platform/dispatch/dispatch.h"

namespace dispatch::detail {

class Fiber {
 public:
  // Room for the deepest job the helper runs, with a guard page below it;
  // pages are only committed as the stack grows into them.
  static constexpr std::size_t kStackSize = 512 * 1024;

  Fiber();
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Hands the fiber its next job; it starts at the next `resume`. Only for
  // a fiber that is new or has finished its last job.
  void start(Job job);

  // Runs the fiber until its job suspends or ends.
  void resume();

  // From the fiber's own stack: returns to the thread's stack until the
  // next `resume`.
  void suspend();

  // The job handed to `start` has ended (the fiber may take another).
  bool finished() const { return finished_; }

 private:
  static void entry(unsigned int high, unsigned int low);
  [[noreturn]] static void begin(Fiber* self);
  [[noreturn]] void loop();
  void switchIn();
  void switchOut();

  void* stack_ = nullptr;  // the whole mapping, guard page first
  std::size_t mapped_ = 0;
  // The saved contexts: on x86-64 a stack pointer each (the registers lie
  // on the stack), elsewhere ucontext's (which also saves the signal mask,
  // a system call per switch).
  void* sp_ = nullptr;
  void* callerSp_ = nullptr;
  ucontext_t context_{};
  ucontext_t caller_{};
  Job job_;
  bool finished_ = true;

  // Sanitizer bookkeeping: the caller's stack (AddressSanitizer's fake
  // stacks) and the two sides' ThreadSanitizer states.
  void* fakeStack_ = nullptr;
  const void* callerBottom_ = nullptr;
  std::size_t callerSize_ = 0;
  void* tsanFiber_ = nullptr;
  void* tsanCaller_ = nullptr;
};

}  // namespace dispatch::detail
