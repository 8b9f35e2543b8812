// The on-queue check: a class confined to a queue states it at the top of
// each confined method,
//
//   void DeviceWatch::onDefaultChanged() {
//     ASSERT_ON_QUEUE(queue_);
//     ...
//   }
//
// and a call from anywhere else stops the process with a message naming the
// function, the queue it expected and where the caller was running:
//
//   queue check: onDefaultChanged() must run on the queue "audio-helper.device-watch",
//   but runs on the queue "audio-helper.session"
//
// The check is compiled in when OSTREL_QUEUE_CHECKS is defined (every build
// that runs tests; only the optimised benchmark build leaves it out) and
// costs one thread-local read and a comparison.
//
// Threading: any thread.
//
// The sequence check is for a value confined to whichever queue uses it (a
// track writer, a resampler), which does not know that queue: the first
// checked call binds it to the queue it runs on (outside any queue, to the
// calling thread), and every later checked call must run there.
//
//   void Resampler::convert(...) {
//     ASSERT_ON_SEQUENCE(sequence_);
//     ...
//   }
//   dispatch::SequenceChecker sequence_;
//
// A call from elsewhere stops the process naming the function and both
// places. Compiled in with the on-queue check; the same cost once bound.
#pragma once

#include <atomic>
#include <string>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"

namespace dispatch {

// Returns when the calling thread runs a job of `queue`; otherwise prints the
// message above on standard error and aborts.
void assertOnQueue(const Queue& queue, const char* function);
inline void assertOnQueue(const QueuePtr& queue, const char* function) {
  assertOnQueue(*queue, function);
}

// Threading: any thread. A copy is a new value and starts unbound.
class SequenceChecker {
 public:
  SequenceChecker() = default;
  SequenceChecker(const SequenceChecker&) {}
  SequenceChecker& operator=(const SequenceChecker&) { return *this; }

  // Binds on the first call; afterwards returns when the caller runs where
  // that call ran, and otherwise prints a message and aborts.
  void check(const char* function) const;

 private:
  // Where the first call ran: the queue's identity, or the thread's while
  // it ran no queue. Compared, never ordered.
  mutable std::atomic<const void*> bound_{nullptr};
  mutable Mutex mu_;  // only for binding and for the message
  mutable std::string boundTo_ GUARDED_BY(mu_);
};

}  // namespace dispatch

// `queue`: a QueuePtr or a Queue.
#if defined(OSTREL_QUEUE_CHECKS)
#define ASSERT_ON_QUEUE(queue) ::dispatch::assertOnQueue((queue), __func__)
#else
#define ASSERT_ON_QUEUE(queue) static_cast<void>(sizeof(queue))
#endif

// `checker`: a SequenceChecker.
#if defined(OSTREL_QUEUE_CHECKS)
#define ASSERT_ON_SEQUENCE(checker) (checker).check(__func__)
#else
#define ASSERT_ON_SEQUENCE(checker) static_cast<void>(sizeof(checker))
#endif
