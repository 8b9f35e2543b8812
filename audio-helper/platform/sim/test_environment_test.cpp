// The test environment: it installs a sim of every service, lets a test
// replace one, drives virtual time, and puts back what it found.
#include "audio-helper/platform/sim/test_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "audio-helper/platform/dispatch/dispatch.h"

namespace platform::sim {
namespace {

// For each service: the object the platform hands out now, and the one the
// environment's accessor gives.
struct Probe {
  const char* service;
  std::function<const void*()> installed;
  std::function<const void*(TestEnvironment&)> sim;
};

// Built once, on first use. Addresses are compared as const void* so a single Probe type serves
// every service type.
const std::vector<Probe>& probes() {
  static const std::vector<Probe> all = {
      {"hal", [] { return static_cast<const void*>(&hal()); },
       [](TestEnvironment& e) { return static_cast<const void*>(&e.hal()); }},
      {"accessibility", [] { return static_cast<const void*>(&accessibility()); },
       [](TestEnvironment& e) { return static_cast<const void*>(&e.accessibility()); }},
      {"workspace", [] { return static_cast<const void*>(&workspace()); },
       [](TestEnvironment& e) { return static_cast<const void*>(&e.workspace()); }},
      {"process table", [] { return static_cast<const void*>(&processTable()); },
       [](TestEnvironment& e) { return static_cast<const void*>(&e.processTable()); }},
      {"process launcher", [] { return static_cast<const void*>(&processLauncher()); },
       [](TestEnvironment& e) { return static_cast<const void*>(&e.processLauncher()); }},
      {"window server", [] { return static_cast<const void*>(&windowServer()); },
       [](TestEnvironment& e) { return static_cast<const void*>(&e.windowServer()); }},
      {"host info", [] { return static_cast<const void*>(&hostInfo()); },
       [](TestEnvironment& e) { return static_cast<const void*>(&e.hostInfo()); }},
      {"audio converter factory", [] { return static_cast<const void*>(&audioConverterFactory()); },
       [](TestEnvironment& e) { return static_cast<const void*>(&e.audioConverterFactory()); }},
  };
  return all;
}

TEST(TestEnvironment, InstallsEverySimAndPutsBackWhatWasThere) {
  TestEnvironment outer;
  std::vector<const void*> before;
  for (const Probe& p : probes()) {
    SCOPED_TRACE(p.service);
    // With one environment alive, the platform must hand out exactly the sim that the accessor
    // returns.
    EXPECT_EQ(p.installed(), p.sim(outer));
    // The outer sims' addresses are kept so they can be compared after the inner environment is
    // gone.
    before.push_back(p.installed());
  }
  {
    // A nested environment installs its own sims over the outer ones for as long as it lives.
    TestEnvironment inner(TestEnvironment::Time::realTime);
    for (const Probe& p : probes()) {
      SCOPED_TRACE(p.service);
      EXPECT_EQ(p.installed(), p.sim(inner));
      // Each service must be a different object from the outer environment's sim.
      EXPECT_NE(p.installed(), p.sim(outer));
    }
  }
  // Once the inner environment is destroyed, each service must be the outer sim again. This shows
  // it restored what it found, not a fresh default.
  for (std::size_t i = 0; i < probes().size(); ++i) {
    SCOPED_TRACE(probes()[i].service);
    EXPECT_EQ(probes()[i].installed(), before[i]);
  }
}

TEST(TestEnvironment, ReplacesOneSimAndLeavesTheOthers) {
  TestEnvironment env;
  const void* workspaceBefore = &workspace();
  auto built = SimHal::Builder().device(40).inputs({1}).build();
  // `install` picks the Services entry by the argument's type, so only the HAL is replaced.
  env.install(built);
  EXPECT_EQ(&env.hal(), built.get());
  EXPECT_EQ(&hal(), built.get());
  EXPECT_EQ(&workspace(), workspaceBefore);
}

TEST(TestEnvironment, RunsInVirtualTimeUnlessAskedForRealTime) {
  {
    TestEnvironment env;
    // A fresh virtual-time environment starts the clock at kVirtualEpoch.
    EXPECT_EQ(dispatch::now(), dispatch::kVirtualEpoch);
    bool fired = false;
    auto queue = dispatch::makeSerialQueue("test.environment");
    queue->asyncAfter(std::chrono::seconds(30), [&] { fired = true; });
    env.time().fastForwardBy(std::chrono::seconds(30));
    EXPECT_TRUE(fired);
    // The clock counts nanoseconds: 30 s is 30,000,000,000 past the epoch.
    EXPECT_EQ(env.time().now(), dispatch::kVirtualEpoch + 30'000'000'000ull);
  }
  TestEnvironment real(TestEnvironment::Time::realTime);
  // Once the virtual environment is gone, `now()` reads real time again.
  EXPECT_NE(dispatch::now(), dispatch::kVirtualEpoch + 30'000'000'000ull);
  // The threadsafe style re-executes the test binary for the child, which tolerates other running
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `time()` on a real-time environment prints its message and aborts.
  EXPECT_DEATH(real.time(), "runs in real time");
}

}  // namespace
}  // namespace platform::sim
