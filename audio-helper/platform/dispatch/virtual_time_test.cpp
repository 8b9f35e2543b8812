// The runtime in virtual time: the clock moves only when the driver moves it,
// jobs in simulation-aware waits hold no time, jobs in real system calls do.
#include "audio-helper/platform/dispatch/virtual_time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dispatch {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Turns an offset from the epoch into an absolute virtual time; since the epoch is 1000 s written
// as 1'000'000'000'000, `Time` counts nanoseconds, so `at(milliseconds(1500))` is
// 1'001'500'000'000.
constexpr Time at(Duration d) { return kVirtualEpoch + static_cast<Time>(d.count()); }

// A virtual clock per test; driver failures are collected instead of
// aborting, and a test that does not expect any fails on them.
class VirtualTimeTest : public testing::Test {
 protected:
  // The handler is installed before any test body runs, so a guard timeout or an auto-advance
  // deadlock never aborts the process. It can run on the executor or on a driving thread, hence
  // the mutex; `failed` wakes a test thread that waits for the failure. Because the handler
  // returns, the failing driver call returns with the clock where it was.
  VirtualTimeTest() {
    vt.setFailureHandler([this](const std::string& report) {
      std::lock_guard<std::mutex> g(mu);
      failures.push_back(report);
      failed.signal();
    });
  }

  // TearDown runs while `vt` still exists. Tests that set `expectFailures` drain and check the
  // failures themselves; every other test must end with none.
  void TearDown() override {
    if (!expectFailures) {
      EXPECT_EQ(takeFailures(), std::vector<std::string>{});
    }
  }

  // Exchanging with an empty vector leaves the list empty, so a later call returns only failures
  // reported after this one.
  std::vector<std::string> takeFailures() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(failures, {});
  }

  // Declared first, so the virtual clock is in place before the other members and before anything
  // the test body creates.
  VirtualTime vt;
  bool expectFailures = false;
  // A test thread outside the runtime waits on this with `kForever`, so it blocks in real time
  // until the handler signals.
  Semaphore failed;

 private:
  std::mutex mu;
  std::vector<std::string> failures;
};

// Records what happened with the virtual time it happened at.
struct Log {
  // The virtual time is read at the moment of recording, so each entry shows the instant its job
  // ran.
  void add(std::string what) {
    std::lock_guard<std::mutex> g(mu);
    entries.emplace_back(std::move(what), now());
  }
  std::vector<std::pair<std::string, Time>> take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(entries, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Time>> entries;
};
using Entries = std::vector<std::pair<std::string, Time>>;

TEST_F(VirtualTimeTest, ClockStartsAtTheEpochAndMovesOnlyWhenDriven) {
  EXPECT_EQ(now(), kVirtualEpoch);
  EXPECT_EQ(vt.now(), kVirtualEpoch);
  vt.runUntilIdle();
  EXPECT_EQ(now(), kVirtualEpoch);
  vt.fastForwardBy(milliseconds(1500));
  EXPECT_EQ(now(), at(milliseconds(1500)));
  // A target behind the clock leaves it where it is: the clock is never moved backwards.
  vt.fastForwardTo(at(seconds(1)));  // never backwards
  EXPECT_EQ(now(), at(milliseconds(1500)));
  // `after(d)` is `now() + d`: 1500 ms plus 2 s gives 3500 ms past the epoch.
  EXPECT_EQ(after(seconds(2)), at(milliseconds(3500)));
}

// Ten minutes of a one-second timer on one queue while a job on another
// queue sits in a simulation-aware wait that the test releases at minute 5.
TEST_F(VirtualTimeTest, TenMinutesOfTicksWhileAnotherQueueWaitsForARelease) {
  struct Case {
    const char* name;
    std::function<void()> wait;     // what the job on queue B blocks in
    std::function<void()> release;  // what the test does at minute 5
  };
  Latch latch;
  Semaphore forever;
  Semaphore withDeadline;
  // In the third case the deadline at minute 7 lies beyond the release at minute 5, so the wait
  // succeeds and returns true.
  const Case cases[] = {
      {"latch", [&] { latch.wait(); }, [&] { latch.release(); }},
      {"semaphore", [&] { forever.wait(); }, [&] { forever.signal(); }},
      {"semaphore with a later deadline",
       [&] { EXPECT_TRUE(withDeadline.wait(after(minutes(7)))); }, [&] { withDeadline.signal(); }},
  };
  // The clock carries over from case to case (each ends 10 minutes later), so times are taken
  // relative to `start`, and each case makes fresh queues.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Time start = now();
    auto a = makeSerialQueue("test.ticks");
    auto b = makeSerialQueue("test.blocked");
    auto timer = makeTimerSource(a);
    std::atomic<int> ticks{0};
    timer->setHandler([&] { ticks.fetch_add(1); });
    // First tick at +1 s, then one every second. A fast-forward fires what is due at its exact
    // target, so 5 minutes give ticks at 1 s through 300 s: 300 of them.
    timer->schedule(after(seconds(1)), seconds(1), milliseconds(0));
    timer->resume();
    std::atomic<Time> releasedAt{0};
    b->async([&] {
      c.wait();
      releasedAt = now();
    });

    vt.fastForwardBy(minutes(5));
    EXPECT_EQ(ticks.load(), 300);
    // 0 means the job on B has not resumed yet.
    EXPECT_EQ(releasedAt.load(), 0u);
    // The job on B counts as a blocked waiter and not as busy, which is why the clock could move
    // past it.
    EXPECT_EQ(vt.report().blockedWaiters, std::vector<std::string>{"test.blocked"});
    c.release();
    vt.fastForwardBy(minutes(5));

    EXPECT_EQ(ticks.load(), 600);
    // The release happens on the test thread while the clock rests at minute 5, so the job resumes
    // at exactly that instant.
    EXPECT_EQ(releasedAt.load(), start + static_cast<Time>(nanoseconds(minutes(5)).count()));
    EXPECT_EQ(now(), start + static_cast<Time>(nanoseconds(minutes(10)).count()));
    timer->cancel();
  }
}

// A job inside read() on an empty pipe is busy: the clock must not move
// past it. The real-time guard gives up and names the queue; once the pipe
// has data, time moves.
TEST_F(VirtualTimeTest, AJobInARealSystemCallHoldsTheClock) {
  expectFailures = true;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto reader = makeSerialQueue("test.reader");
  auto ticker = makeSerialQueue("test.ticker");
  auto timer = makeTimerSource(ticker);
  std::atomic<int> ticks{0};
  timer->setHandler([&] { ticks.fetch_add(1); });
  // An interval of zero makes a one-shot timer due at +1 s.
  timer->schedule(after(seconds(1)), nanoseconds(0), nanoseconds(0));
  timer->resume();
  std::atomic<Time> readAt{0};
  reader->async([&] {
    char c = 0;
    // A plain `read` holds the executor thread, and with it every job, until data arrives.
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    readAt = now();
  });

  vt.setRealTimeGuard(milliseconds(100));
  // The driving call runs on its own thread while this thread waits for the failure report; with a
  // 100 ms guard, `runUntilIdle` gives up on the busy reader.
  std::thread driver([&] { vt.fastForwardBy(seconds(2)); });
  ASSERT_TRUE(failed.wait(kForever));
  driver.join();
  std::vector<std::string> failures = takeFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("busy queues: [test.reader]"), std::string::npos) << failures[0];
  // After the failure, `fastForwardTo` skips its final move to the target, so the clock is still
  // at the epoch and the timer has not fired.
  EXPECT_EQ(now(), kVirtualEpoch);
  EXPECT_EQ(ticks.load(), 0);
  BusyReport report = vt.report();
  EXPECT_EQ(report.busyQueues, std::vector<std::string>{"test.reader"});
  EXPECT_TRUE(report.timersPending);

  // The guard is raised again so that the second fast-forward does not fail while the read
  // returns.
  vt.setRealTimeGuard(seconds(20));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  vt.fastForwardBy(seconds(2));
  // The read returns before the clock moves, at the epoch. The one-shot tick then fires at 1 s,
  // and the clock ends at 2 s.
  EXPECT_EQ(readAt.load(), kVirtualEpoch);
  EXPECT_EQ(ticks.load(), 1);
  EXPECT_EQ(now(), at(seconds(2)));
  EXPECT_TRUE(takeFailures().empty());
  close(fds[0]);
  close(fds[1]);
}

// The same read inside `blocking`: the job holds the clock only for the
// grace, other queues' jobs keep running, and the clock moves through the
// deadlines while the read still waits; it ends when the pipe has data.
TEST_F(VirtualTimeTest, ABlockingCallHoldsTheClockOnlyForItsGrace) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto reader = makeSerialQueue("test.reader");
  auto ticker = makeSerialQueue("test.ticker");
  auto timer = makeTimerSource(ticker);
  std::atomic<int> ticks{0};
  timer->setHandler([&] { ticks.fetch_add(1); });
  timer->schedule(after(seconds(1)), seconds(1), nanoseconds(0));
  timer->resume();
  std::atomic<Time> readAt{0};
  Semaphore readDone;
  reader->async([&] {
    char c = 0;
    // Inside `blocking` the job counts as a blocked waiter once its grace is over, so the ticker
    // keeps running and the clock moves through its deadlines.
    EXPECT_EQ(blocking([&] { return read(fds[0], &c, 1); }), 1);
    EXPECT_EQ(c, 'x');
    readAt = now();
    readDone.signal();
  });

  vt.fastForwardBy(seconds(5));
  EXPECT_EQ(ticks.load(), 5);
  EXPECT_EQ(readAt.load(), 0u);
  EXPECT_EQ(vt.report().blockedWaiters, std::vector<std::string>{"test.reader"});

  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The clock stays at 5 s until a driver moves it, so the job that resumes after the write
  // records 5 s.
  readDone.wait();
  EXPECT_EQ(readAt.load(), at(seconds(5)));
  timer->cancel();
  close(fds[0]);
  close(fds[1]);
}

// Two blocking calls at once, each waiting for the other's side: on the one
// executor thread they would wait for each other forever.
TEST_F(VirtualTimeTest, TwoBlockingCallsRunAtOnceAndHandBackValuesAndErrors) {
  // `ab` carries bytes from a to b and `ba` from b to a. Each job's first call waits for the other
  // job's call, so the two calls must run at the same time.
  int ab[2];
  int ba[2];
  ASSERT_EQ(pipe2(ab, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ba, O_CLOEXEC), 0);
  auto a = makeSerialQueue("test.a");
  auto b = makeSerialQueue("test.b");
  Semaphore done;
  a->async([&] {
    char c = 0;
    EXPECT_EQ(blocking([&] { return read(ba[0], &c, 1); }), 1);  // waits for b
    EXPECT_EQ(blocking([&] { return write(ab[1], "a", 1); }), 1);
    done.signal();
  });
  b->async([&] {
    char c = 0;
    EXPECT_EQ(blocking([&] { return write(ba[1], "b", 1); }), 1);
    EXPECT_EQ(blocking([&] { return read(ab[0], &c, 1); }), 1);  // waits for a
    // An exception thrown inside `blocking` reaches the job that made the call.
    EXPECT_THROW(blocking([] { throw std::runtime_error("refused"); }), std::runtime_error);
    done.signal();
  });
  // One wait for each job's signal.
  done.wait();
  done.wait();
  vt.runUntilIdle();
  // No job set a deadline, so the clock never moved.
  EXPECT_EQ(now(), kVirtualEpoch);
  for (int fd : {ab[0], ab[1], ba[0], ba[1]}) close(fd);
}

TEST_F(VirtualTimeTest, AsyncAfterRunsInDeadlineOrderAtItsDeadline) {
  auto a = makeSerialQueue("test.a");
  auto b = makeSerialQueue("test.b");
  Log log;
  // The jobs are posted out of deadline order and across two queues; they must run in deadline
  // order.
  a->asyncAfter(seconds(3), [&] { log.add("a3"); });
  b->asyncAfter(seconds(1), [&] { log.add("b1"); });
  a->asyncAfter(seconds(2), [&] {
    log.add("a2");
    // Posted from within a job at 2 s, so its deadline is 2.5 s. The fast-forward still reaches it
    // because it looks up the next deadline again after each idle point.
    b->asyncAfter(milliseconds(500), [&] { log.add("b2.5"); });
  });
  // A zero delay is due at once, so `runUntilIdle` runs it without moving the clock.
  b->asyncAfter(seconds(0), [&] { log.add("b0"); });
  vt.runUntilIdle();
  EXPECT_EQ(log.take(), (Entries{{"b0", at(seconds(0))}}));
  vt.fastForwardBy(seconds(10));
  EXPECT_EQ(log.take(), (Entries{{"b1", at(seconds(1))},
                                 {"a2", at(seconds(2))},
                                 {"b2.5", at(milliseconds(2500))},
                                 {"a3", at(seconds(3))}}));
}

TEST_F(VirtualTimeTest, TimersDueTogetherFireAsOneGroupAndNeverPastTheTarget) {
  auto a = makeSerialQueue("test.a");
  auto b = makeSerialQueue("test.b");
  Log log;
  auto t1 = makeTimerSource(a);
  auto t2 = makeTimerSource(b);
  auto later = makeTimerSource(a);
  t1->setHandler([&] { log.add("t1"); });
  t2->setHandler([&] { log.add("t2"); });
  later->setHandler([&] { log.add("later"); });
  t1->schedule(at(seconds(5)), nanoseconds(0), nanoseconds(0));
  t2->schedule(at(seconds(5)), nanoseconds(0), nanoseconds(0));
  // One nanosecond past the target, so the fast-forward to 5 s stops before it: its next deadline
  // lies beyond `t`.
  later->schedule(at(seconds(5)) + 1, nanoseconds(0), nanoseconds(0));
  for (auto& t : {t1, t2, later}) t->resume();

  vt.fastForwardTo(at(seconds(5)));
  auto entries = log.take();
  // Only the two timers due at 5 s fire, both at that instant.
  ASSERT_EQ(entries.size(), 2u);
  for (auto& [what, when] : entries) EXPECT_EQ(when, at(seconds(5))) << what;
  EXPECT_EQ(now(), at(seconds(5)));

  vt.fastForwardBy(nanoseconds(1));
  EXPECT_EQ(log.take(), (Entries{{"later", at(seconds(5)) + 1}}));
  // One-shot timers that have fired leave no deadline behind.
  EXPECT_FALSE(vt.report().timersPending);
}

TEST_F(VirtualTimeTest, CancelRemovesEveryPendingFiring) {
  auto q = makeSerialQueue("test.timer");
  auto timer = makeTimerSource(q);
  std::atomic<int> ticks{0};
  timer->setHandler([&] { ticks.fetch_add(1); });
  timer->schedule(after(seconds(1)), seconds(1), nanoseconds(0));
  timer->resume();
  vt.fastForwardBy(seconds(3));
  EXPECT_EQ(ticks.load(), 3);

  // A firing already posted behind a busy job is dropped too.
  Latch gate;
  // The latch holds q's job in a simulation-aware wait. The clock can still move, and the tick due
  // at 4 s is posted behind the waiting job.
  q->async([&] { gate.wait(); });
  vt.fastForwardBy(seconds(1));
  EXPECT_EQ(ticks.load(), 3);
  // Cancelling also drops that posted firing, which shows once the gate opens and the count stays
  // at 3.
  timer->cancel();
  EXPECT_FALSE(vt.report().timersPending);
  gate.release();
  vt.fastForwardBy(minutes(1));
  EXPECT_EQ(ticks.load(), 3);

  // Resuming or rescheduling a cancelled timer does nothing.
  timer->schedule(after(seconds(1)), seconds(1), nanoseconds(0));
  timer->resume();
  vt.fastForwardBy(minutes(1));
  EXPECT_EQ(ticks.load(), 3);
}

TEST_F(VirtualTimeTest, DroppingTheLastReferenceCancelsATimer) {
  auto q = makeSerialQueue("test.timer");
  std::atomic<int> ticks{0};
  std::weak_ptr<TimerSource> weak;
  {
    auto timer = makeTimerSource(q);
    weak = timer;
    timer->setHandler([&] { ticks.fetch_add(1); });
    timer->schedule(after(seconds(1)), seconds(1), nanoseconds(0));
    timer->resume();
    // Two ticks, at 1 s and 2 s, before the last reference goes.
    vt.fastForwardBy(seconds(2));
  }
  // An expired weak pointer shows that no other owner kept the source alive, and the pending-timer
  // check shows its deadline went with it.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(vt.report().timersPending);
  vt.fastForwardBy(minutes(1));
  EXPECT_EQ(ticks.load(), 2);
}

TEST_F(VirtualTimeTest, AReplacedHandlerGetsTheFollowingTicks) {
  auto q = makeSerialQueue("test.timer");
  auto timer = makeTimerSource(q);
  Log log;
  timer->setHandler([&] { log.add("old"); });
  timer->schedule(after(seconds(1)), seconds(1), nanoseconds(0));
  timer->resume();
  vt.fastForwardBy(seconds(2));
  // The handler is replaced between firings; the tick at 3 s already uses the new one.
  timer->setHandler([&] { log.add("new"); });
  vt.fastForwardBy(seconds(1));
  EXPECT_EQ(log.take(),
            (Entries{{"old", at(seconds(1))}, {"old", at(seconds(2))}, {"new", at(seconds(3))}}));
}

TEST_F(VirtualTimeTest, RepeatingTimerKeepsToItsDeadlinesAndCoalescesMissedTicks) {
  auto q = makeSerialQueue("test.timer");
  auto timer = makeTimerSource(q);
  Log log;
  Semaphore never;
  // A plain bool is enough because the handler only ever runs as a job of the one serial queue.
  bool first = true;
  timer->setHandler([&] {
    log.add("tick");
    if (first) {
      first = false;
      // Holds the queue for 2.5 s: the ticks due at 2 s and 3 s come while
      // it is busy and run once, when it frees.
      EXPECT_FALSE(never.wait(after(milliseconds(2500))));
    }
  });
  timer->schedule(after(seconds(1)), seconds(1), nanoseconds(0));
  timer->resume();
  vt.fastForwardBy(seconds(5));
  EXPECT_EQ(log.take(), (Entries{{"tick", at(seconds(1))},
                                 {"tick", at(milliseconds(3500))},
                                 {"tick", at(seconds(4))},
                                 {"tick", at(seconds(5))}}));
}

TEST_F(VirtualTimeTest, ATimerScheduledInThePastFiresOnceAndStaysOnItsGrid) {
  auto q = makeSerialQueue("test.timer");
  auto timer = makeTimerSource(q);
  Log log;
  timer->setHandler([&] { log.add("tick"); });
  // The first deadline lies 10.5 s before the epoch. The missed ticks merge into one firing at the
  // epoch, and the grid goes on at epoch − 10.5 s + 11 s = +0.5 s, then +1.5 s; the tick at +2.5 s
  // lies past the 2 s target.
  timer->schedule(kVirtualEpoch - 10'500'000'000ull, seconds(1), nanoseconds(0));
  timer->resume();
  vt.fastForwardBy(seconds(2));
  EXPECT_EQ(log.take(), (Entries{{"tick", at(seconds(0))},
                                 {"tick", at(milliseconds(500))},
                                 {"tick", at(milliseconds(1500))}}));
}

TEST_F(VirtualTimeTest, SemaphoreWaitEndsAtSignalOrAtItsDeadline) {
  struct Case {
    const char* name;
    Duration signalAfter;  // zero: never signalled
    bool expected;
    Duration endsAt;
  };
  const Case cases[] = {
      {"signalled before the deadline", seconds(4), true, seconds(4)},
      {"times out", seconds(0), false, seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the clock 10 s later, so times are taken from `start`.
    Time start = now();
    auto q = makeSerialQueue("test.waiter");
    Semaphore s;
    std::atomic<int> result{-1};
    std::atomic<Time> endedAt{0};
    q->async([&] {
      result = s.wait(after(seconds(10))) ? 1 : 0;
      endedAt = now();
    });
    if (c.signalAfter.count() > 0) {
      // A zero `signalAfter` posts no signal, so the wait can only end at its deadline.
      globalQueue(Qos::utility)->asyncAfter(c.signalAfter, [&] { s.signal(); });
    }
    // After 9 s the timed-out case has not ended yet; the signalled case ended at 4 s.
    vt.fastForwardBy(seconds(9));
    if (!c.expected) {
      EXPECT_EQ(result.load(), -1);
    }
    // The last second reaches the 10 s deadline: the timed-out case ends there with false.
    vt.fastForwardBy(seconds(1));
    EXPECT_EQ(result.load(), c.expected ? 1 : 0);
    EXPECT_EQ(endedAt.load(), start + static_cast<Time>(nanoseconds(c.endsAt).count()));
  }
}

TEST_F(VirtualTimeTest, SyncOntoAnotherQueueIsASimulationAwareWait) {
  auto a = makeSerialQueue("test.a");
  auto b = makeSerialQueue("test.b");
  std::atomic<Time> returnedAt{0};
  a->async([&] {
    // `sync` onto b is itself a simulation-aware wait. a's job waits for b's, and b's job waits on
    // a semaphore with a 5 s deadline, so both queues are listed as blocked waiters and none as
    // busy.
    b->sync([&] {
      Semaphore never;
      EXPECT_FALSE(never.wait(after(seconds(5))));
    });
    returnedAt = now();
  });
  vt.runUntilIdle();
  BusyReport report = vt.report();
  EXPECT_EQ(report.blockedWaiters, (std::vector<std::string>{"test.a", "test.b"}));
  EXPECT_TRUE(report.busyQueues.empty());
  vt.fastForwardBy(seconds(5));
  // The semaphore times out at 5 s, which ends the `sync`, so a's job records 5 s.
  EXPECT_EQ(returnedAt.load(), at(seconds(5)));
}

TEST_F(VirtualTimeTest, AutoAdvanceJumpsToTheNextDeadlineWhenIdle) {
  auto q = makeSerialQueue("test.auto");
  Semaphore done;
  std::atomic<Time> ranAt{0};
  q->asyncAfter(minutes(60), [&] {
    ranAt = now();
    done.signal();
  });
  // No driver call follows: the executor moves the clock to the 60-minute deadline as soon as the
  // runtime is idle.
  vt.startAutoAdvance();
  ASSERT_TRUE(done.wait(kForever));
  vt.stopAutoAdvance();
  EXPECT_EQ(ranAt.load(), at(minutes(60)));
}

TEST_F(VirtualTimeTest, AutoAdvanceReportsADeadlockInsteadOfJumpingForever) {
  expectFailures = true;
  auto q = makeSerialQueue("test.stuck");
  Latch never;
  // A latch wait with no deadline and no pending timer leaves auto-advance with nothing to jump
  // to. It reports a deadlock once and then stops advancing.
  q->async([&] { never.wait(); });
  vt.startAutoAdvance();
  ASSERT_TRUE(failed.wait(kForever));
  vt.stopAutoAdvance();
  std::vector<std::string> failures = takeFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("deadlock"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("simulation-aware waits: [test.stuck]"), std::string::npos)
      << failures[0];
  // The deadlock is found without the clock ever moving.
  EXPECT_EQ(now(), kVirtualEpoch);
  // Releasing the latch lets the stuck job finish, so the runtime can become idle before `vt` is
  // destroyed.
  never.release();
  vt.runUntilIdle();
}

TEST_F(VirtualTimeTest, SignalSourceDeliversAnIgnoredSignalAndStopsWhenCancelled) {
  // Ignoring the signal keeps its default action from ending the process; the source still sees
  // it.
  std::signal(SIGUSR2, SIG_IGN);
  auto q = makeSerialQueue("test.signals");
  auto source = makeSignalSource(SIGUSR2, q);
  std::atomic<int> got{0};
  source->setHandler([&] { got.fetch_add(1); });
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  vt.runUntilIdle();
  // The source starts suspended. The signal sent before `resume` is kept and handled once the
  // source resumes.
  EXPECT_EQ(got.load(), 0);  // suspended: kept for resume
  source->resume();
  vt.runUntilIdle();
  EXPECT_EQ(got.load(), 1);
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  vt.runUntilIdle();
  EXPECT_EQ(got.load(), 2);
  source->cancel();
  // After cancel, a further signal no longer reaches the handler.
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  vt.runUntilIdle();
  EXPECT_EQ(got.load(), 2);
}

// The executor does not look at descriptors and signals at every step; a
// job that makes their event itself and says so still has it taken at its
// own instant, before the clock steps on, though the clock never rests.
TEST_F(VirtualTimeTest, AnEventAJobMakesAndNotesIsTakenAtThatInstant) {
  std::signal(SIGUSR1, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto q = makeSerialQueue("test.sources");
  auto input = makeReadSource(fds[0], q);
  auto usr1 = makeSignalSource(SIGUSR1, q);
  std::vector<Time> endOfFileAt;
  std::vector<Time> signalAt;
  input->setHandler([&] {
    endOfFileAt.push_back(now());
    // Cancelling at the end of file stops the pipe, which stays readable, from firing again.
    input->cancel();
  });
  usr1->setHandler([&] { signalAt.push_back(now()); });
  input->resume();
  usr1->resume();
  auto ticks = makeTimerSource(q);
  ticks->setHandler([] {});
  // A 1 ms timer keeps the clock stepping, so the runtime never rests long enough for a look at
  // the sources on its own account.
  ticks->schedule(after(milliseconds(1)), milliseconds(1), Duration(0));
  ticks->resume();
  q->asyncAfter(milliseconds(500), [&] {
    // Closing the write end makes the read end readable at end of file. `noteSourceEvent` has the
    // event taken at this instant, 500 ms, before the clock steps on.
    close(fds[1]);
    noteSourceEvent();
  });
  q->asyncAfter(seconds(1), [] {
    kill(getpid(), SIGUSR1);
    noteSourceEvent();
  });
  vt.fastForwardBy(seconds(2));
  EXPECT_EQ(endOfFileAt, std::vector<Time>{at(milliseconds(500))});
  EXPECT_EQ(signalAt, std::vector<Time>{at(seconds(1))});
  ticks->cancel();
  usr1->cancel();
  close(fds[0]);
}

TEST_F(VirtualTimeTest, ReadSourceRunsAtDataAndAtEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto q = makeSerialQueue("test.read");
  auto source = makeReadSource(fds[0], q);
  std::string received;
  int eofs = 0;
  // One handler serves data and end of file: a read of zero bytes or fewer counts as end of file
  // and cancels the source.
  source->setHandler([&] {
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
    } else {
      ++eofs;
      source->cancel();
    }
  });
  source->resume();
  // With no data written yet, the handler does not run.
  vt.runUntilIdle();
  EXPECT_EQ(received, "");
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  vt.runUntilIdle();
  EXPECT_EQ(received, "abc");
  ASSERT_EQ(write(fds[1], "de", 2), 2);
  vt.runUntilIdle();
  EXPECT_EQ(received, "abcde");
  close(fds[1]);
  // The close makes the read end readable at end of file, so the handler runs once more, counts it
  // and cancels.
  vt.runUntilIdle();
  EXPECT_EQ(eofs, 1);
  close(fds[0]);
}

}  // namespace
}  // namespace dispatch
