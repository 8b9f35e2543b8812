#include "audio-helper/platform/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/virtual_time.h"

namespace {

// Prints when it runs: a static destructor or atexit handler would.
void announceExitHandler() { std::fputs("exit handler ran\n", stderr); }

TEST(ProcessExitDeathTest, EndsAtOnceWithTheStatusAndRunsNoExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit(announceExitHandler);
        // Buffered stdio is not flushed either: the helper writes through
        // descriptors only.
        std::fputs("buffered", stdout);
        platform::exitProcess(3);
      },
      testing::ExitedWithCode(3), "^$");
}

TEST(ProcessExitTest, InterceptorSeesTheStatusAndTheCallerNeverContinues) {
  dispatch::VirtualTime vt;
  std::atomic<int> seen{-1};
  std::atomic<bool> continued{false};
  platform::setExitInterceptorForTesting([&](int status) { seen = status; });

  // The exiting job parks its queue's thread for good; the test gives that
  // queue up.
  auto queue = dispatch::makeSerialQueue("test.exiting");
  queue->async([&] {
    platform::exitProcess(7);
    continued = true;
  });
  vt.runUntilIdle();  // the parked thread counts as idle
  EXPECT_EQ(seen.load(), 7);

  // Virtual time still moves while the thread is parked.
  std::atomic<int> ticks{0};
  auto other = dispatch::makeSerialQueue("test.other");
  other->asyncAfter(std::chrono::seconds(5), [&] { ++ticks; });
  vt.fastForwardBy(std::chrono::seconds(5));
  EXPECT_EQ(ticks.load(), 1);
  EXPECT_FALSE(continued.load());
  platform::setExitInterceptorForTesting(nullptr);
}

}  // namespace
