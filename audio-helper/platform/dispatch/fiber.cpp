#include "audio-helper/platform/dispatch/fiber.h"

#include <boost/context/protected_fixedsize_stack.hpp>
#include <memory>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define DISPATCH_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DISPATCH_FIBER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define DISPATCH_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DISPATCH_FIBER_TSAN 1
#endif
#endif

#ifdef DISPATCH_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#ifdef DISPATCH_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace dispatch::detail {
namespace {

// Boost's guarded stack (an mmap with an inaccessible lowest page, so a job
// that overruns its stack faults there instead of writing over a
// neighbour), which also tells the fiber where its stack lies.
class RecordedStack {
 public:
  explicit RecordedStack(boost::context::stack_context& where) : where_(where) {}
  boost::context::stack_context allocate() {
    where_ = inner_.allocate();
    return where_;
  }
  void deallocate(boost::context::stack_context& stack) noexcept { inner_.deallocate(stack); }

 private:
  boost::context::protected_fixedsize_stack inner_{Fiber::kStackSize};
  boost::context::stack_context& where_;
};

}  // namespace

Fiber::Fiber()
    : self_(std::allocator_arg, RecordedStack(stack_),
            [this](boost::context::fiber&& caller) { return body(std::move(caller)); }) {
#ifdef DISPATCH_FIBER_TSAN
  tsanFiber_ = __tsan_create_fiber(0);
#endif
#ifdef DISPATCH_FIBER_ASAN
  // The leak checker scans threads' stacks but not this mapping: what a job
  // suspended at exit still holds would otherwise count as leaked.
  __lsan_register_root_region(static_cast<char*>(stack_.sp) - stack_.size, stack_.size);
#endif
}

Fiber::~Fiber() {
  // A fiber is only destroyed between jobs; destroying `self_` unwinds its
  // stack out of `body`.
#ifdef DISPATCH_FIBER_ASAN
  __lsan_unregister_root_region(static_cast<char*>(stack_.sp) - stack_.size, stack_.size);
#endif
#ifdef DISPATCH_FIBER_TSAN
  __tsan_destroy_fiber(tsanFiber_);
#endif
}

void Fiber::start(Job job) {
  job_ = std::move(job);
  finished_ = false;
}

boost::context::fiber Fiber::body(boost::context::fiber&& caller) {
  caller_ = std::move(caller);
  enter();
  for (;;) {
    Job job = std::move(job_);
    job_ = nullptr;
    job();
    job = nullptr;  // its captures die on this stack, before the fiber is reused
    finished_ = true;
    switchOut();
  }
}

void Fiber::enter() {
#ifdef DISPATCH_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

void Fiber::resume() {
#ifdef DISPATCH_FIBER_TSAN
  tsanCaller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
#ifdef DISPATCH_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, static_cast<char*>(stack_.sp) - stack_.size, stack_.size);
#endif
  self_ = std::move(self_).resume();
#ifdef DISPATCH_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void Fiber::suspend() { switchOut(); }

void Fiber::switchOut() {
#ifdef DISPATCH_FIBER_TSAN
  __tsan_switch_to_fiber(tsanCaller_, 0);
#endif
#ifdef DISPATCH_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fakeStack_, callerBottom_, callerSize_);
#endif
  caller_ = std::move(caller_).resume();
  enter();
}

}  // namespace dispatch::detail
