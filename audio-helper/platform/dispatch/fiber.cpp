#include "audio-helper/platform/dispatch/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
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

#if defined(__x86_64__)
// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores its pointer in `*save`, and resumes the stack at
// `load` the same way. A new stack starts in `dispatchFiberStart`, which
// calls the function in r13 with the argument in r12.
extern "C" void dispatchFiberSwitch(void** save, void* load);
extern "C" void dispatchFiberStart();
asm(R"(
  .text
  .globl dispatchFiberSwitch
  .hidden dispatchFiberSwitch
  .type dispatchFiberSwitch, @function
dispatchFiberSwitch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size dispatchFiberSwitch, .-dispatchFiberSwitch

  .globl dispatchFiberStart
  .hidden dispatchFiberStart
  .type dispatchFiberStart, @function
dispatchFiberStart:
  movq %r12, %rdi
  jmpq *%r13
  .size dispatchFiberStart, .-dispatchFiberStart
)");
#endif

namespace dispatch::detail {
namespace {

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Saves the running context (a stack pointer, or a ucontext) and resumes
// another; the sanitizers' bookkeeping is the callers'.
void swapStacks(void** saveSp, void* loadSp, ucontext_t* save, ucontext_t* load) {
#if defined(__x86_64__)
  (void)save;
  (void)load;
  dispatchFiberSwitch(saveSp, loadSp);
#else
  (void)saveSp;
  (void)loadSp;
  swapcontext(save, load);
#endif
}

}  // namespace

Fiber::Fiber() {
  mapped_ = kStackSize + pageSize();
  stack_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                -1, 0);
  if (stack_ == MAP_FAILED) fatal(std::string("fiber stack: ") + std::strerror(errno));
  // The lowest page stays inaccessible: a job that overruns its stack faults
  // there instead of writing over a neighbour.
  mprotect(stack_, pageSize(), PROT_NONE);
#if defined(__x86_64__)
  // The frame `dispatchFiberSwitch` pops: control words, r15, r14, r13 (the
  // function), r12 (its argument), rbx, rbp, the address it returns to, and
  // a null return address for the function, which never returns.
  auto* top = reinterpret_cast<std::uint64_t*>(static_cast<char*>(stack_) + mapped_);
  std::uint64_t frame[] = {0x037F'00001F80ull,  // default x87 control word and MXCSR
                           0,
                           0,
                           reinterpret_cast<std::uint64_t>(&Fiber::begin),
                           reinterpret_cast<std::uint64_t>(this),
                           0,
                           0,
                           reinterpret_cast<std::uint64_t>(&dispatchFiberStart),
                           0};
  std::uint64_t* base = top - std::size(frame);
  std::copy(std::begin(frame), std::end(frame), base);
  sp_ = base;
#else
  getcontext(&context_);
  context_.uc_stack.ss_sp = static_cast<char*>(stack_) + pageSize();
  context_.uc_stack.ss_size = kStackSize;
  context_.uc_link = nullptr;
  auto self = reinterpret_cast<std::uintptr_t>(this);
  makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::entry), 2,
              static_cast<unsigned int>(self >> 32), static_cast<unsigned int>(self));
#endif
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

void Fiber::begin(Fiber* self) { self->loop(); }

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
  swapStacks(&callerSp_, sp_, &caller_, &context_);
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
  swapStacks(&sp_, callerSp_, &context_, &caller_);
#ifdef DISPATCH_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

}  // namespace dispatch::detail
