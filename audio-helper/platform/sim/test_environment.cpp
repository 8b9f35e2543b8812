#include "audio-helper/platform/sim/test_environment.h"

#include <cstdio>
#include <cstdlib>

namespace platform::sim {

TestEnvironment::TestEnvironment(Time time)
    : time_(time == Time::virtualTime ? std::make_unique<dispatch::VirtualTime>() : nullptr) {}

TestEnvironment::~TestEnvironment() {
  // Jobs that the test's objects posted as they died still find the sims.
  if (time_) time_->runUntilIdle();
}

dispatch::VirtualTime& TestEnvironment::time() {
  if (!time_) {
    std::fprintf(stderr, "TestEnvironment: this test runs in real time and has no VirtualTime\n");
    std::abort();
  }
  return *time_;
}

}  // namespace platform::sim
