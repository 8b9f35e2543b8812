/*
 * Checks the gate from outside with a serial queue: handlers are skipped while it is closed, a
 * close from another thread returns only after the running handler ends, and a handler can close
 * its own gate without deadlocking.
 */
#include "audio-helper/platform/handler_gate.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"

namespace platform {
namespace {

using testing::ElementsAre;

// What happened, in order, from any thread.
class Log {
 public:
  void add(std::string line) {
    dispatch::MutexLock guard(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    dispatch::MutexLock guard(mu_);
    return lines_;
  }

 private:
  dispatch::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST(HandlerGate, RunsHandlersOnlyWhileOpen) {
  auto queue = dispatch::makeSerialQueue("test.gate");
  HandlerGate gate(queue);
  std::vector<bool> ran;
  queue->sync([&] { ran.push_back(gate.run([] {})); });
  gate.close();
  // FAIL inside the handler turns a run through a closed gate into a test failure, not just a
  // wrong return value.
  queue->sync([&] { ran.push_back(gate.run([] { FAIL() << "ran while closed"; })); });
  gate.open();
  queue->sync([&] { ran.push_back(gate.run([] {})); });
  EXPECT_THAT(ran, ElementsAre(true, false, true));
  EXPECT_TRUE(gate.isOpen());
}

TEST(HandlerGate, CloseWaitsForTheHandlerThatIsRunning) {
  auto queue = dispatch::makeSerialQueue("test.gate");
  HandlerGate gate(queue);
  Log log;
  dispatch::Latch running;
  // The handler ends once the close is committed to waiting for it, or
  // once a close that does not wait has already returned.
  dispatch::Latch closeBlocked;
  gate.onCloseWaits([&] { closeBlocked.release(); });
  queue->async([&] {
    gate.run([&] {
      log.add("handler starts");
      running.release();
      closeBlocked.wait();
      log.add("handler ends");
    });
  });
  running.wait();
  std::thread closer([&] {
    gate.close();
    log.add("closed");
    closeBlocked.release();
  });
  // Draining the queue lets the async block finish its run bookkeeping before the gate and log it
  // refers to go out of scope.
  closer.join();
  queue->sync([] {});
  EXPECT_THAT(log.lines(), ElementsAre("handler starts", "handler ends", "closed"));
  EXPECT_FALSE(gate.isOpen());
}

TEST(HandlerGate, AHandlerClosesItsOwnGateWithoutWaitingForItself) {
  auto queue = dispatch::makeSerialQueue("test.gate");
  HandlerGate gate(queue);
  std::vector<bool> ran;
  queue->sync([&] {
    // The handler runs on the gate's queue, so close returns at once; waiting would never end,
    // since running_ clears only after this handler returns. The next run then finds the gate
    // closed.
    ran.push_back(gate.run([&] { gate.close(); }));
    ran.push_back(gate.run([] {}));
  });
  EXPECT_THAT(ran, ElementsAre(true, false));
}

}  // namespace
}  // namespace platform
