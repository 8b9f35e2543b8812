// Virtual time runs every job on one executor thread: the interleaving is
// the same on every run, a job that waits suspends only itself and comes
// back on its own stack as its own queue, and the switch between real and
// virtual time hands queued and waiting jobs over soundly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio-helper/platform/dispatch/virtual_time.h"

namespace dispatch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the jobs did, in order. The lock only matters for jobs that run on
// real threads.
struct Trace {
  void add(std::string what) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::move(what));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::string label() { return currentQueueLabel().value_or("none"); }

// Three queues whose timers are due at one instant; each tick hops to the
// next queue. With a thread per queue the order was the OS's choice; now it
// is the ready list's FIFO, every time.
TEST(ExecutorTest, QueuesDueAtOneInstantInterleaveTheSameWayEveryRun) {
  VirtualTime vt;
  const std::vector<std::string> expected = {"tick a", "tick b", "tick c",
                                             "a to b", "c to a", "b to c"};
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    Trace trace;
    std::vector<QueuePtr> queues = {makeSerialQueue("a"), makeSerialQueue("b"),
                                    makeSerialQueue("c")};
    std::vector<std::shared_ptr<TimerSource>> timers;
    for (std::size_t i = 0; i < queues.size(); ++i) {
      QueuePtr next = queues[(i + 1) % queues.size()];
      auto timer = makeTimerSource(queues[i]);
      timer->setHandler([&trace, next] {
        std::string from = label();
        trace.add("tick " + from);
        next->async([&trace, from] { trace.add(from + " to " + label()); });
      });
      timer->schedule(after(milliseconds(10)), Duration(0), Duration(0));
      timer->resume();
      timers.push_back(timer);
    }
    vt.fastForwardBy(milliseconds(10));
    EXPECT_EQ(trace.take(), expected);
  }
}

// A job blocked in each kind of simulation-aware wait lets the other queues
// run (the job that ends the wait is queued behind it on the one thread),
// and comes back with its stack and its queue intact.
TEST(ExecutorTest, AJobThatWaitsSuspendsOnlyItselfAndResumesAsItself) {
  VirtualTime vt;
  Semaphore semaphore;
  Semaphore timesOut;
  Latch latch;
  auto other = makeSerialQueue("other");
  struct Case {
    const char* name;
    std::function<void()> wait;
    std::function<void()> release;  // run as a job of the queue "other"
  };
  const Case cases[] = {
      {"semaphore", [&] { semaphore.wait(); }, [&] { semaphore.signal(); }},
      {"semaphore with a deadline", [&] { EXPECT_TRUE(semaphore.wait(after(seconds(5)))); },
       [&] { semaphore.signal(); }},
      {"semaphore that times out", [&] { EXPECT_FALSE(timesOut.wait(after(seconds(5)))); }, [] {}},
      {"latch", [&] { latch.wait(); }, [&] { latch.release(); }},
      {"sync onto another queue", [&] { other->sync([] {}); }, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiter = makeSerialQueue("waiter");
    Trace trace;
    auto job = [&] {
      std::uint32_t marks[64];
      for (std::uint32_t i = 0; i < 64; ++i) marks[i] = i * 2654435761u;
      trace.add("waits on " + label());
      c.wait();
      bool intact = true;
      for (std::uint32_t i = 0; i < 64; ++i) intact = intact && marks[i] == i * 2654435761u;
      trace.add(std::string(intact ? "intact" : "clobbered") + " on " + label() +
                (waiter->isCurrent() ? ", current" : ", not current"));
    };
    // Posted together from one job, so that the executor sees both at once.
    makeSerialQueue("setup")->async([&] {
      waiter->async(job);
      other->async([&] {
        trace.add("releases on " + label());
        c.release();
      });
    });
    vt.fastForwardBy(seconds(5));
    EXPECT_EQ(trace.take(), (std::vector<std::string>{"waits on waiter", "releases on other",
                                                      "intact on waiter, current"}));
  }
}

// A job of "a" syncs onto "b", whose job syncs onto "c", whose job waits
// for a virtual deadline: every link is a suspended fiber, and the chain
// unwinds in order once the deadline comes.
TEST(ExecutorTest, NestedSyncChainsUnwindInOrder) {
  VirtualTime vt;
  auto a = makeSerialQueue("a");
  auto b = makeSerialQueue("b");
  auto c = makeSerialQueue("c");
  Trace trace;
  a->async([&] {
    b->sync([&] {
      c->sync([&] {
        Semaphore never;
        EXPECT_FALSE(never.wait(after(seconds(3))));
        trace.add("c done on " + label());
      });
      trace.add("b done on " + label());
    });
    trace.add("a done on " + label());
  });
  vt.runUntilIdle();
  EXPECT_EQ(vt.report().blockedWaiters, (std::vector<std::string>{"a", "b", "c"}));
  vt.fastForwardBy(seconds(3));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"c done on c", "b done on b", "a done on a"}));
}

// The stacks a set of jobs ran on: where each job's local lay, grouped by
// stack (a job's frames lie within a few KiB of the top of its stack, and
// stacks are hundreds of KiB apart).
std::vector<std::uintptr_t> stacksOf(const std::set<std::uintptr_t>& locals) {
  std::vector<std::uintptr_t> stacks;
  for (std::uintptr_t local : locals) {
    if (stacks.empty() || local - stacks.back() > 64 * 1024) stacks.push_back(local);
  }
  return stacks;
}

// Fibers come from a pool: jobs that never wait run one after the other on
// one stack, jobs that wait at once each hold one, and those stacks serve
// the jobs after them. A job gets a generous stack.
TEST(ExecutorTest, FiberStacksAreReusedAcrossJobs) {
  VirtualTime vt;
  std::set<std::uintptr_t> locals;
  auto record = [&locals] {
    volatile char local = 0;
    locals.insert(reinterpret_cast<std::uintptr_t>(&local));
  };
  auto q = makeSerialQueue("quick");
  for (int i = 0; i < 1000; ++i) q->async(record);
  vt.runUntilIdle();
  EXPECT_EQ(stacksOf(locals).size(), 1u);

  Latch gate;
  std::vector<QueuePtr> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(makeSerialQueue("waiting"));
    waiting.back()->async([&] {
      record();
      gate.wait();
    });
  }
  vt.runUntilIdle();
  std::size_t held = stacksOf(locals).size();
  EXPECT_EQ(held, 20u);
  gate.release();
  for (int i = 0; i < 1000; ++i) waiting[static_cast<std::size_t>(i) % 20]->async(record);
  vt.runUntilIdle();
  EXPECT_EQ(stacksOf(locals).size(), held);

  std::atomic<int> deep{0};
  q->async([&] {
    volatile char block[256 * 1024];
    for (std::size_t i = 0; i < sizeof block; i += 4096) block[i] = 1;
    deep = block[0] + block[sizeof block - 4096];
  });
  vt.runUntilIdle();
  EXPECT_EQ(deep.load(), 2);
}

// Real time and virtual time, one after the other in one process: a job
// running on a real worker when virtual time starts finishes there and its
// queue's next job runs on the executor; a job still waiting on a fiber when
// virtual time ends resumes there (its later waits with a deadline time out
// on the real clock), and its queue's later jobs wait for it, then run on a
// real worker.
// The clock switches only while no job is queued or running, so a queue
// used on both sides runs on a real worker, then on the executor, then on a
// real worker again, and no job ever crosses the switch.
TEST(ExecutorTest, AQueueUsedAcrossTheSwitchRunsUnderEachSchedulerInTurn) {
  auto q = makeSerialQueue("crossing");
  auto threadOfNextJob = [&] {
    std::thread::id id;
    Semaphore done;
    q->async([&] {
      id = std::this_thread::get_id();
      done.signal();
    });
    done.wait();
    return id;
  };
  const std::thread::id before = threadOfNextJob();
  std::thread::id during;
  {
    VirtualTime vt;
    q->async([&] { during = std::this_thread::get_id(); });
    vt.runUntilIdle();
    EXPECT_EQ(vt.now(), kVirtualEpoch);
  }
  const std::thread::id later = threadOfNextJob();
  EXPECT_NE(during, std::thread::id());
  EXPECT_NE(during, before);
  EXPECT_NE(during, later);
}

// A job parked in a wait when virtual time ends stays with its fiber, and
// its virtual deadline is dropped; signalled later, it resumes there, and
// its queue's next job runs on a real worker once it has ended.
TEST(ExecutorTest, AJobParkedAcrossTheEndOfVirtualTimeResumesWhenSignalled) {
  Semaphore release;
  Semaphore done;
  auto q = makeSerialQueue("parked");
  std::vector<std::string> order;
  std::thread::id executor;
  {
    VirtualTime vt;
    q->async([&] {
      executor = std::this_thread::get_id();
      order.push_back(release.wait(after(std::chrono::hours(1))) ? "signalled job ends"
                                                                 : "job timed out");
    });
    vt.runUntilIdle();
  }
  q->async([&] {
    order.push_back(std::this_thread::get_id() == executor ? "next job on the executor"
                                                           : "next job on a real worker");
    done.signal();
  });
  release.signal();
  done.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"signalled job ends", "next job on a real worker"}));
}

TEST(ExecutorTest, TheClockDoesNotSwitchUnderAJobInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Virtual time may not end while a job runs on the executor.
  EXPECT_DEATH(
      {
        std::atomic<bool> started{false};
        VirtualTime vt;
        auto q = makeSerialQueue("stuck");
        q->async([&] {
          started = true;
          std::promise<void>().get_future().wait();  // runs until the process dies
        });
        while (!started) std::this_thread::yield();
      },
      "virtual time may only start or end while no job is queued or running; busy: \\[stuck\\]");
  // Nor start while a real job runs, even one parked in a wait.
  EXPECT_DEATH(
      {
        Semaphore started;
        Semaphore never;
        auto q = makeSerialQueue("real.busy");
        q->async([&] {
          started.signal();
          never.wait();
        });
        started.wait();
        VirtualTime vt;
      },
      "busy: \\[real.busy\\]");
}

}  // namespace
}  // namespace dispatch
