// Items handed from any thread to one serial queue in batches. The item
// that finds the inbox empty tells its producer to post the one job that
// takes the batch; the items put before that job runs join the batch. A
// burst of buffers (a device that delivers several cycles at one wake) then
// wakes the consuming queue once instead of once per buffer.
//
// An owner that empties the inbox on its own schedule (a timer) may pass
// the answer over.
//
// Threading: `put` from any thread; `takeInto` on the consuming queue only.
// The lock is a leaf lock.
#pragma once

#include <utility>
#include <vector>

#include "audio-helper/platform/dispatch/mutex.h"

namespace dispatch {

template <class T>
class Inbox {
 public:
  // True when the inbox was empty: the caller posts the job that takes it.
  [[nodiscard]] bool put(T item) {
    MutexLock guard(lock_);
    const bool first = items_.empty();
    items_.push_back(std::move(item));
    return first;
  }

  // Moves every waiting item into `batch`, which must be empty; the inbox
  // keeps the batch's old storage for the next items.
  void takeInto(std::vector<T>& batch) {
    MutexLock guard(lock_);
    batch.swap(items_);
  }

 private:
  Mutex lock_;  // leaf
  std::vector<T> items_ GUARDED_BY(lock_);
};

}  // namespace dispatch
