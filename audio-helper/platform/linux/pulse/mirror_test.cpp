#include "audio-helper/platform/linux/pulse/mirror.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace platform::linux_os::pulse {
namespace {

using namespace std::chrono_literals;

TEST(PulseMirror, AMissingServerIsAnAnswerNotAWait) {
  // No server listens there: the first attempt ends in a refusal, and the
  // wait ends with it (a wait for the whole hour would time the test out).
  setenv("PULSE_SERVER", "unix:/nonexistent/ostrel-no-server", 1);
  auto mirror = Mirror::start();
  ASSERT_TRUE(mirror);
  EXPECT_FALSE(mirror->waitForFirstAnswer(1h));
  EXPECT_FALSE(mirror->world()->connected);
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace platform::linux_os::pulse
