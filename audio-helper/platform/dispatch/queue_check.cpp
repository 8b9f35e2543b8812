/*
 * Implements the checks behind ASSERT_ON_QUEUE and ASSERT_ON_SEQUENCE: each compares where the
 * calling thread runs with where it must run, and on a mismatch prints the function and both
 * places on standard error and aborts. A sequence check binds lazily, with one atomic compare on
 * the fast path and the mutex taken only to bind or to build the message.
 */
#include "audio-helper/platform/dispatch/queue_check.h"

#include "audio-helper/platform/dispatch/runtime.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dispatch {
namespace {

// Where the calling thread runs, for the message.
std::string describeCaller() {
  std::string where = "no queue (a thread of its own)";
  if (std::optional<std::string> label = currentQueueLabel()) {
    where = "the queue \"" + *label + "\"";
  } else if (gettid() == getpid()) {
    where = "the main thread, outside any queue";
  }
  return where;
}

// The identity of where the calling thread runs: its queue, or else the
// thread itself.
const void* currentSequence() {
  // The address of this per-thread byte is a distinct identity for a thread that runs no queue
  // job.
  thread_local const char thread = 0;
  if (const void* core = detail::currentCore()) return core;
  return &thread;
}

}  // namespace

void SequenceChecker::check(const char* function) const {
  const void* here = currentSequence();
  const void* bound = bound_.load(std::memory_order_relaxed);
  if (bound == here) return;
  MutexLock g(mu_);
  bound = nullptr;
  // Only an unbound checker takes the binding; a losing caller gets the winner's binding in
  // `bound`, which matches if both run on the same queue, such as two pool threads of one
  // concurrent queue.
  if (bound_.compare_exchange_strong(bound, here, std::memory_order_relaxed)) {
    boundTo_ = describeCaller();
    return;
  }
  if (bound == here) return;
  std::fprintf(stderr,
               "sequence check: %s() must run on %s, where its value was first used, "
               "but runs on %s\n",
               function, boundTo_.c_str(), describeCaller().c_str());
  std::fflush(stderr);
  std::abort();
}

void assertOnQueue(const Queue& queue, const char* function) {
  if (!queue.isCurrent()) {
    std::fprintf(stderr, "queue check: %s() must run on the queue \"%s\", but runs on %s\n",
                 function, queue.label().c_str(), describeCaller().c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace dispatch
