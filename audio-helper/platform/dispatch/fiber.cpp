#include "audio-helper/platform/dispatch/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "audio-helper/platform/dispatch/runtime.h"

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
#endif
#ifdef DISPATCH_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace dispatch::detail {
namespace {

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

Fiber::Fiber() {
  mapped_ = kStackSize + pageSize();
  stack_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                -1, 0);
  if (stack_ == MAP_FAILED) fatal(std::string("fiber stack: ") + std::strerror(errno));
  // The lowest page stays inaccessible: a job that overruns its stack faults
  // there instead of writing over a neighbour.
  mprotect(stack_, pageSize(), PROT_NONE);
  getcontext(&context_);
  context_.uc_stack.ss_sp = static_cast<char*>(stack_) + pageSize();
  context_.uc_stack.ss_size = kStackSize;
  context_.uc_link = nullptr;
  auto self = reinterpret_cast<std::uintptr_t>(this);
  makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::entry), 2,
              static_cast<unsigned int>(self >> 32), static_cast<unsigned int>(self));
#ifdef DISPATCH_FIBER_TSAN
  tsanFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef DISPATCH_FIBER_TSAN
  __tsan_destroy_fiber(tsanFiber_);
#endif
  munmap(stack_, mapped_);
}

void Fiber::start(Job job) {
  job_ = std::move(job);
  finished_ = false;
}

void Fiber::resume() { switchIn(); }

void Fiber::suspend() { switchOut(); }

void Fiber::entry(unsigned int high, unsigned int low) {
  auto self = (static_cast<std::uintptr_t>(high) << 32) | static_cast<std::uintptr_t>(low);
  reinterpret_cast<Fiber*>(self)->loop();
}

void Fiber::loop() {
#ifdef DISPATCH_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &callerBottom_, &callerSize_);
#endif
  for (;;) {
    Job job = std::move(job_);
    job_ = nullptr;
    job();
    job = nullptr;  // its captures die on this stack, before the fiber is reused
    finished_ = true;
    switchOut();
  }
}

void Fiber::switchIn() {
#ifdef DISPATCH_FIBER_TSAN
  tsanCaller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
#ifdef DISPATCH_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, static_cast<char*>(stack_) + pageSize(), kStackSize);
#endif
  swapcontext(&caller_, &context_);
#ifdef DISPATCH_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void Fiber::switchOut() {
#ifdef DISPATCH_FIBER_TSAN
  __tsan_switch_to_fiber(tsanCaller_, 0);
#endif
#ifdef DISPATCH_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fakeStack_, callerBottom_, callerSize_);
#endif
  swapcontext(&context_, &caller_);
#ifdef DISPATCH_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

}  // namespace dispatch::detail
