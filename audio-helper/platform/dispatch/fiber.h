// A user-space fiber: a stack of its own and a saved context, so that a job
// the executor runs can suspend in a simulation-aware wait while other jobs
// run on the same thread. The stack switch is Boost.Context's (no system
// call per switch); this class adds the job loop, stack reuse and the
// sanitizers' bookkeeping.
//
// Threading: a fiber belongs to the thread that resumes it (the executor)
// and only ever runs there. `resume` is called from that thread's own stack,
// `suspend` from the fiber's stack; neither is called with a lock held that
// the other side takes. Switches are annotated for AddressSanitizer and
// ThreadSanitizer, so both follow the stacks.
#pragma once

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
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
  boost::context::fiber body(boost::context::fiber&& caller);
  void enter();  // first thing on the fiber's stack, and after every switch back
  void switchOut();

  // Where the stack lies, for the sanitizers (filled while `self_` is built,
  // so it comes first).
  boost::context::stack_context stack_{};
  // While the fiber is suspended, its side to resume; while it runs, the
  // executor's side to return to.
  boost::context::fiber self_;
  boost::context::fiber caller_;
  Job job_;
  bool finished_ = true;

  // Sanitizer bookkeeping: the caller's stack (AddressSanitizer's fake
  // stacks) and the two sides' ThreadSanitizer states; unused in a build
  // without that sanitizer.
  [[maybe_unused]] void* fakeStack_ = nullptr;
  [[maybe_unused]] const void* callerBottom_ = nullptr;
  [[maybe_unused]] std::size_t callerSize_ = 0;
  [[maybe_unused]] void* tsanFiber_ = nullptr;
  [[maybe_unused]] void* tsanCaller_ = nullptr;
};

}  // namespace dispatch::detail
