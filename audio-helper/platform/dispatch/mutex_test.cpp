// The annotated leaf lock: it excludes, and a condition variable waits
// through its scoped holder.
#include "audio-helper/platform/dispatch/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace dispatch {
namespace {

struct Box {
  Mutex mu;
  std::condition_variable cv;
  int value GUARDED_BY(mu) = 0;

  // Whether another thread can take the lock now (it lets go at once).
  bool freeForOthers() {
    bool taken = false;
    std::thread([&] {
      if (mu.try_lock()) {
        taken = true;
        mu.unlock();
      }
    }).join();
    return taken;
  }
};

TEST(Mutex, ScopedHolderExcludesOthersUntilItLetsGo) {
  Box box;
  {
    MutexLock lock(box.mu);
    EXPECT_FALSE(box.freeForOthers());
    lock.unlock();
    EXPECT_TRUE(box.freeForOthers());
    lock.lock();
    EXPECT_FALSE(box.freeForOthers());
  }
  EXPECT_TRUE(box.freeForOthers());
}

// Two threads hand a counter back and forth: each wait must let go of the
// lock for the other to move, and hold it again when it returns.
TEST(Mutex, ConditionWaitReleasesTheLockAndHoldsItAgainOnReturn) {
  Box box;
  auto takeTurns = [&box](int first) {
    for (int turn = first; turn <= 6; turn += 2) {
      MutexLock lock(box.mu);
      while (box.value != turn - 1) lock.wait(box.cv);
      box.value = turn;
      box.cv.notify_all();
    }
  };
  std::thread odd(takeTurns, 1);
  takeTurns(2);
  odd.join();
  MutexLock lock(box.mu);
  EXPECT_EQ(box.value, 6);
}

}  // namespace
}  // namespace dispatch
