// The on-queue check: silent on the queue a method is confined to, and a
// stop that names both queues and the function anywhere else.
#include "audio-helper/platform/dispatch/queue_check.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace dispatch {
namespace {

void confinedToQueue(const QueuePtr& queue) { ASSERT_ON_QUEUE(queue); }
void confinedToQueueByReference(const Queue& queue) { ASSERT_ON_QUEUE(queue); }

TEST(QueueCheck, PassesOnTheQueueAndNamesTheCallersQueue) {
  auto serial = makeSerialQueue("test.confined");
  std::optional<std::string> seen;
  serial->sync([&] {
    confinedToQueue(serial);
    confinedToQueueByReference(*serial);
    seen = currentQueueLabel();
  });
  EXPECT_EQ(seen, "test.confined");
  // A global queue is concurrent, so the check passes on whichever pool thread runs the job; after
  // `sync` returns, the test thread itself reports no queue label.
  globalQueue(Qos::utility)->sync([] { confinedToQueue(globalQueue(Qos::utility)); });
  EXPECT_EQ(currentQueueLabel(), std::nullopt);
}

// A value that does not know its queue: the first call binds it.
struct Confined {
  void use() const { ASSERT_ON_SEQUENCE(sequence); }
  SequenceChecker sequence;
};

TEST(SequenceCheck, BindsToTheFirstQueueAndACopyStartsUnbound) {
  auto first = makeSerialQueue("test.first");
  auto second = makeSerialQueue("test.second");
  Confined value;
  // The first call binds the checker to this queue and the second call matches it.
  first->sync([&] { value.use(); });
  first->sync([&] { value.use(); });
  // The copy constructor leaves the copy unbound, so its first use on another queue binds it there
  // instead of aborting.
  Confined copy = value;
  second->sync([&] { copy.use(); });
}

#if defined(OSTREL_QUEUE_CHECKS)

// Death tests run here while the runtime's threads exist; the threadsafe style re-runs the test
// binary for each dying statement.
class QueueCheckDeath : public ::testing::Test {
 protected:
  // The runtime's threads exist: run the dying statement in a fresh process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QueueCheckDeath, AbortsOffTheQueueNamingBothQueuesAndTheFunction) {
  // Both queues are made inside the dying statement, so they exist only in the process that
  // aborts.
  EXPECT_DEATH(
      {
        auto confined = makeSerialQueue("test.confined");
        auto other = makeSerialQueue("test.other");
        other->sync([&] { confinedToQueue(confined); });
      },
      "confinedToQueue\\(\\) must run on the queue \"test.confined\", but runs on the queue "
      "\"test.other\"");
}

TEST_F(QueueCheckDeath, AbortsOffAnyQueueSayingWhereTheCallerRuns) {
  struct Case {
    const char* what;
    void (*call)(const QueuePtr&);
    const char* where;
  };
  // Both calls run off any queue: the test's main thread has a thread id equal to the process id,
  // and a fresh std::thread does not.
  const Case cases[] = {
      {"the test's main thread", [](const QueuePtr& q) { confinedToQueue(q); },
       "but runs on the main thread, outside any queue"},
      {"a plain thread",
       [](const QueuePtr& q) { std::thread([&] { confinedToQueueByReference(*q); }).join(); },
       "but runs on no queue \\(a thread of its own\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected text is a regular expression, so the parentheses in the plain-thread case are
    // escaped.
    EXPECT_DEATH(c.call(makeSerialQueue("test.confined")),
                 std::string("on the queue \"test.confined\", ") + c.where);
  }
}

TEST_F(QueueCheckDeath, ASequenceBoundValueAbortsElsewhereNamingBothPlaces) {
  // The second call runs on another serial queue, whose core differs from the one the first call
  // bound.
  EXPECT_DEATH(
      {
        auto first = makeSerialQueue("test.first");
        auto second = makeSerialQueue("test.second");
        Confined value;
        first->sync([&] { value.use(); });
        second->sync([&] { value.use(); });
      },
      "use\\(\\) must run on the queue \"test.first\", where its value was first used, but runs "
      "on the queue \"test.second\"");
  // The first call runs on the main thread outside any queue, so the checker binds to that
  // thread's own identity, and the later call on a queue aborts with the main-thread description.
  EXPECT_DEATH(
      {
        Confined value;
        value.use();
        makeSerialQueue("test.later")->sync([&] { value.use(); });
      },
      "must run on the main thread, outside any queue, where its value was first used, but runs "
      "on the queue \"test.later\"");
}

#endif

}  // namespace
}  // namespace dispatch
