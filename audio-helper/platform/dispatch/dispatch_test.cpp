// The runtime in real time: queues, sources, semaphores, the main loop.
// Waits here are bounded semaphore waits on the runtime's clock; nothing
// sleeps.
#include "audio-helper/platform/dispatch/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough never to fire on a healthy machine; a failure, not a hang.
Time generous() { return after(seconds(20)); }

TEST(Queue, SerialQueueRunsJobsOneAtATimeInOrder) {
  auto q = makeSerialQueue("test.serial");
  std::vector<int> seen;
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 1000; ++i) {
    q->async([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      EXPECT_TRUE(q->isCurrent());
      seen.push_back(i);
      inside.fetch_sub(1);
    });
  }
  q->sync([] {});
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(q->isCurrent());
  EXPECT_EQ(q->label(), "test.serial");
}

TEST(Queue, SyncFromAJobOntoAnotherQueueRunsThereAndReturnsAfter) {
  auto a = makeSerialQueue("test.a", Qos::utility);
  auto b = makeSerialQueue("test.b");
  std::vector<std::string> order;
  a->sync([&] {
    order.push_back("a");
    b->sync([&] {
      EXPECT_TRUE(b->isCurrent());
      EXPECT_FALSE(a->isCurrent());
      order.push_back("b");
    });
    order.push_back("a again");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a again"}));
  EXPECT_EQ(a->qos(), Qos::utility);
}

TEST(QueueDeathTest, SyncOntoTheCurrentQueueAbortsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto q = makeSerialQueue("test.self");
        q->sync([&] { q->sync([] {}); });
      },
      "sync onto the queue \"test.self\" from one of its own jobs");
}

TEST(Queue, QueuedJobsRunAfterTheLastReferenceIsDropped) {
  Semaphore done;
  std::atomic<int> ran{0};
  Latch gate;
  {
    auto q = makeSerialQueue("test.dropped");
    q->async([&] { gate.wait(); });
    for (int i = 0; i < 10; ++i) q->async([&] { ran.fetch_add(1); });
    q->async([&] { done.signal(); });
    q.reset();
    gate.release();
  }
  ASSERT_TRUE(done.wait(generous()));
  EXPECT_EQ(ran.load(), 10);
}

TEST(Queue, AsyncAfterRunsByDeadlineNotBySubmission) {
  auto q = makeSerialQueue("test.after");
  std::mutex mu;
  std::vector<int> order;
  Semaphore done;
  Time start = now();
  q->asyncAfter(milliseconds(30), [&] {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(30);
    done.signal();
  });
  q->asyncAfter(milliseconds(10), [&] {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(10);
    EXPECT_GE(now() - start, 10'000'000u);
  });
  q->asyncAfter(milliseconds(0), [&] {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(0);
  });
  ASSERT_TRUE(done.wait(generous()));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 10, 30}));
}

TEST(Queue, GlobalQueueRunsJobsInParallelSoABlockedJobStarvesNoOne) {
  // Each job waits for the other: this finishes only if they run at once.
  // The jobs share the primitives with the test rather than borrow them from
  // its stack: the hung job may start, or still be leaving its wait, after
  // the test has returned.
  auto q = globalQueue(Qos::defaultQos);
  auto first = std::make_shared<Semaphore>();
  auto second = std::make_shared<Semaphore>();
  auto done = std::make_shared<Semaphore>();
  auto hung = std::make_shared<Latch>();  // a job that never returns, like a hung engine start
  q->async([hung] { hung->wait(); });
  q->async([first, second, done] {
    first->signal();
    if (second->wait(generous())) done->signal();
  });
  q->async([first, second, done] {
    second->signal();
    if (first->wait(generous())) done->signal();
  });
  EXPECT_TRUE(done->wait(generous()));
  EXPECT_TRUE(done->wait(generous()));
  hung->release();
  EXPECT_EQ(globalQueue(Qos::defaultQos), q);
  EXPECT_NE(globalQueue(Qos::background), q);
}

TEST(Queue, MainQueueRunsOnTheThreadInDispatchMain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto worker = makeSerialQueue("test.worker");
        mainQueue()->async([] {
          if (mainQueue()->isCurrent()) std::fputs("first\n", stderr);
        });
        worker->async([] { mainQueue()->async([] { _exit(7); }); });
        dispatchMain();
      },
      testing::ExitedWithCode(7), "first");
}

TEST(Semaphore, CountsAndTimesOut) {
  Semaphore s(2);
  EXPECT_TRUE(s.wait(now()));
  EXPECT_TRUE(s.wait(now()));
  EXPECT_FALSE(s.wait(now()));
  EXPECT_FALSE(s.wait(after(milliseconds(2))));
  s.signal();
  EXPECT_TRUE(s.wait(kForever));
}

TEST(Latch, ReleasesPresentAndFutureWaiters) {
  Latch latch;
  auto q = globalQueue(Qos::utility);
  Semaphore passed;
  for (int i = 0; i < 3; ++i)
    q->async([&] {
      latch.wait();
      passed.signal();
    });
  EXPECT_FALSE(latch.isReleased());
  latch.release();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(passed.wait(generous()));
  latch.wait();
  EXPECT_TRUE(latch.isReleased());
}

TEST(TimerSource, RepeatsOnItsQueueUntilCancelled) {
  auto q = makeSerialQueue("test.timer");
  auto timer = makeTimerSource(q);
  Semaphore tick;
  std::atomic<int> ticks{0};
  timer->setHandler([&] {
    EXPECT_TRUE(q->isCurrent());
    ticks.fetch_add(1);
    tick.signal();
  });
  timer->schedule(now(), milliseconds(1), milliseconds(0));
  timer->resume();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick.wait(generous()));
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  q->sync([] {});
  int atCancel = ticks.load();
  q->sync([] {});
  EXPECT_EQ(ticks.load(), atCancel);
}

// A serial queue's worker fires its own queue's timers. These are the cases
// where it must wake early, keep the order a timer on time would have had,
// or hand its timers back to the clock thread.
TEST(SerialQueueTimers, AnEarlierTimerWakesTheWorkerParkedForALaterOne) {
  auto q = makeSerialQueue("test.timers.earlier");
  auto far = makeTimerSource(q);
  far->setHandler([] {});
  far->schedule(after(seconds(60)), seconds(60), milliseconds(0));
  far->resume();
  q->sync([] {});  // the worker now parks until the far deadline
  Semaphore fired;
  q->asyncAfter(milliseconds(1), [&] { fired.signal(); });
  EXPECT_TRUE(fired.wait(generous()));
  far->cancel();
}

TEST(SerialQueueTimers, AQueueThatNeverRunsDryStillGetsItsTimers) {
  auto q = makeSerialQueue("test.timers.busy");
  std::atomic<bool> timerRan{false};
  Semaphore done;
  std::function<void()> step = [&] {
    if (timerRan.load()) {
      done.signal();
    } else {
      q->async(step);  // queued before this job ends: the queue is never empty
    }
  };
  q->asyncAfter(milliseconds(2), [&] { timerRan.store(true); });
  q->async(step);
  EXPECT_TRUE(done.wait(generous()));
}

TEST(SerialQueueTimers, ATimerDueWhileItsQueueIsBusyRunsBeforeALaterJob) {
  auto q = makeSerialQueue("test.timers.order");
  std::vector<std::string> order;
  Semaphore done;
  q->async([&] {
    q->asyncAfter(milliseconds(1), [&] { order.push_back("timer"); });
    const Time due = after(milliseconds(1));  // not before the timer's deadline
    while (now() <= due) {
    }  // the timer falls due while this job still runs
    q->async([&] {
      order.push_back("job");
      done.signal();
    });
  });
  ASSERT_TRUE(done.wait(generous()));
  q->sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "job"}));
}

TEST(SerialQueueTimers, ATimerOutlivesTheWorkerOfItsDroppedQueue) {
  Semaphore fired;
  Latch dropped;
  auto q = makeSerialQueue("test.timers.dropped");
  // The job holds the last reference: once it ends, the worker finds the
  // queue drained and unreferenced and ends too, with the timer pending.
  q->async([&, self = q] {
    dropped.wait();
    self->asyncAfter(milliseconds(5), [&] { fired.signal(); });
  });
  q.reset();
  dropped.release();
  EXPECT_TRUE(fired.wait(generous()));
}

TEST(SignalSource, DeliversASignalSetToIgnored) {
  for (int signo : {SIGUSR1, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signo);
    std::signal(signo, SIG_IGN);
    auto q = makeSerialQueue("test.signals");
    auto source = makeSignalSource(signo, q);
    EXPECT_EQ(source->signalNumber(), signo);
    Semaphore got;
    source->setHandler([&] {
      EXPECT_TRUE(q->isCurrent());
      got.signal();
    });
    source->resume();
    ASSERT_EQ(kill(getpid(), signo), 0);
    EXPECT_TRUE(got.wait(generous()));
    source->cancel();
  }
}

// The main thread never blocked the signal itself: dispatchMain must, or a
// signal set to ignored would be discarded on its way to the main thread.
TEST(SignalSourceDeathTest, DeliversAnIgnoredSignalWhileTheMainThreadSitsInDispatchMain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool createdAfterDispatchMain;
  };
  for (const Case c :
       {Case{"created before dispatchMain", false}, Case{"created after dispatchMain", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::signal(SIGTERM, SIG_IGN);
          auto worker = makeSerialQueue("test.worker");
          // A signal that is lost ends the test as a failure, not a hang.
          worker->asyncAfter(seconds(20), [] { _exit(9); });
          std::shared_ptr<SignalSource> source;
          auto install = [&] {
            source = makeSignalSource(SIGTERM, worker);
            source->setHandler([] { _exit(3); });
            source->resume();
          };
          if (c.createdAfterDispatchMain) {
            mainQueue()->async([&] {
              worker->async([&] {
                install();
                mainQueue()->async([] { kill(getpid(), SIGTERM); });
              });
            });
          } else {
            worker->sync(install);
            mainQueue()->async([] { kill(getpid(), SIGTERM); });
          }
          dispatchMain();
        },
        testing::ExitedWithCode(3), "");
  }
}

// A broken pipe is the writing thread's own signal: a job that writes to a
// pipe without a reader dies by SIGPIPE at its default disposition, and sees
// EPIPE when the process ignores it.
TEST(SignalDeathTest, AWriteToAPipeWithoutReaderFromAQueueFollowsTheSigpipeDisposition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    QueuePtr (*queue)();
  };
  const Case cases[] = {
      {"serial queue", [] { return makeSerialQueue("test.writer"); }},
      {"global queue", [] { return globalQueue(Qos::utility); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writeWithoutReader = [&](void (*disposition)(int)) {
      std::signal(SIGPIPE, disposition);
      int fds[2];
      if (pipe(fds) != 0) _exit(8);
      close(fds[0]);
      int error = 0;
      c.queue()->sync([&] {
        if (write(fds[1], "x", 1) < 0) error = errno;
      });
      _exit(error == EPIPE ? 4 : 5);
    };
    EXPECT_EXIT(writeWithoutReader(SIG_DFL), testing::KilledBySignal(SIGPIPE), "");
    EXPECT_EXIT(writeWithoutReader(SIG_IGN), testing::ExitedWithCode(4), "");
  }
}

TEST(ReadSource, FiresWhileReadableAndAtEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto q = makeSerialQueue("test.read");
  auto source = makeReadSource(fds[0], q);
  EXPECT_EQ(source->fd(), fds[0]);
  std::string received;
  Semaphore chunk;
  Semaphore eof;
  source->setHandler([&] {
    char buf[2];  // small: several handler runs per write (level-triggered)
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      if (received.size() == 5) chunk.signal();
    } else {
      source->cancel();
      eof.signal();
    }
  });
  source->resume();
  ASSERT_EQ(write(fds[1], "hello", 5), 5);
  ASSERT_TRUE(chunk.wait(generous()));
  close(fds[1]);
  ASSERT_TRUE(eof.wait(generous()));
  q->sync([] {});
  EXPECT_EQ(received, "hello");
  close(fds[0]);
}

TEST(ReadSource, RegularFileCountsAsAlwaysReadable) {
  char path[] = "/tmp/dispatch-read-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, "xyz", 3), 3);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  auto q = makeSerialQueue("test.read.file");
  auto source = makeReadSource(fd, q);
  std::string received;
  Semaphore eof;
  source->setHandler([&] {
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
    } else {
      source->cancel();
      eof.signal();
    }
  });
  source->resume();
  ASSERT_TRUE(eof.wait(generous()));
  EXPECT_EQ(received, "xyz");
  close(fd);
}

TEST(Clock, NowIsMonotonicAndAfterNeverGoesBack) {
  Time a = now();
  Time b = now();
  EXPECT_NE(a, 0u);
  EXPECT_LE(a, b);
  Time clamped = after(milliseconds(-5));
  Time c = now();
  EXPECT_LE(b, clamped);
  EXPECT_LE(clamped, c);
}

}  // namespace
}  // namespace dispatch
