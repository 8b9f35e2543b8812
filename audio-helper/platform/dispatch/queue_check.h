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
#pragma once

#include "audio-helper/platform/dispatch/dispatch.h"

namespace dispatch {

// Returns when the calling thread runs a job of `queue`; otherwise prints the
// message above on standard error and aborts.
void assertOnQueue(const Queue& queue, const char* function);
inline void assertOnQueue(const QueuePtr& queue, const char* function) {
  assertOnQueue(*queue, function);
}

}  // namespace dispatch

// `queue`: a QueuePtr or a Queue.
#if defined(OSTREL_QUEUE_CHECKS)
#define ASSERT_ON_QUEUE(queue) ::dispatch::assertOnQueue((queue), __func__)
#else
#define ASSERT_ON_QUEUE(queue) static_cast<void>(sizeof(queue))
#endif
