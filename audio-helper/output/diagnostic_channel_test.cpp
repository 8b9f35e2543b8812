/*
 * Checks DiagnosticChannel through a test pipe: plain `log` framing, and `throttled` windows
 * driven by a virtual clock. Each throttle case gets its own clock, pipe and channel, so no key's
 * window carries over from one case into the next. Besides the written text, the test counts how
 * many times the message callback ran and requires that to equal the number of lines written,
 * which shows that a suppressed call never builds its message.
 */
#include "audio-helper/output/diagnostic_channel.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/output/test_pipe.h"
#include "audio-helper/platform/dispatch/virtual_time.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TestPipe;

// Non-ASCII text passes through unchanged, and an empty message still yields the "# " prefix and a
// line feed.
TEST(DiagnosticChannelTest, LogWritesNumberSignSpaceTextAndLineFeed) {
  TestPipe pipe;
  DiagnosticChannel diag(pipe.writeEnd());
  diag.log("x");
  diag.log("микрофон: нет доступа");
  diag.log("");
  EXPECT_EQ(pipe.available(), "# x\n# микрофон: нет доступа\n# \n");
}

// One call of `throttled` at a moment of virtual time.
struct Call {
  // Offset from the case's starting moment; it is printed into the line (6 s as "a@6000"), so the
  // expected text shows when each write happened.
  std::chrono::milliseconds at;
  const char* key;
  std::chrono::milliseconds interval;
};

struct ThrottleCase {
  const char* name;
  std::vector<Call> calls;
  std::string written;  // the lines, each naming its call's key and time
};

TEST(DiagnosticChannelTest, ThrottledWritesOncePerWindowAndKey) {
  // Trace of the third case: 0 s is written; 4 s is suppressed (4 < 5); 5 s is written because 5 −
  // 0 is not below 5; 9 s is suppressed because the window restarted at 5 s; 10 s is written.
  const std::vector<ThrottleCase> cases = {
      {"5 s window: 0 s and 6 s written, 1 s suppressed",
       {{0s, "a", 5s}, {1s, "a", 5s}, {6s, "a", 5s}},
       "# a@0\n# a@6000\n"},
      {"another key is not suppressed",
       {{0s, "a", 5s}, {1s, "b", 5s}, {1s, "a", 5s}},
       "# a@0\n# b@1000\n"},
      {"the window is measured from the last written line",
       {{0s, "a", 5s}, {4s, "a", 5s}, {5s, "a", 5s}, {9s, "a", 5s}, {10s, "a", 5s}},
       "# a@0\n# a@5000\n# a@10000\n"},
      {"window ends exactly at the interval",
       {{0ms, "a", 1s}, {999ms, "a", 1s}, {1000ms, "a", 1s}},
       "# a@0\n# a@1000\n"},
      {"zero interval never suppresses", {{0s, "a", 0s}, {0s, "a", 0s}}, "# a@0\n# a@0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch::VirtualTime vt;
    // fastForwardTo takes an absolute time, so each call's offset is added to this starting moment
    // rather than assumed to start at zero.
    const dispatch::Time start = vt.now();
    TestPipe pipe;
    DiagnosticChannel diag(pipe.writeEnd());
    int evaluated = 0;
    for (const auto& call : c.calls) {
      vt.fastForwardTo(start + std::chrono::nanoseconds(call.at).count());
      // The callback captures `call` by reference and bumps `evaluated` only when `throttled`
      // actually invokes it.
      diag.throttled(call.key, call.interval, [&] {
        ++evaluated;
        return std::string(call.key) + "@" + std::to_string(call.at.count());
      });
    }
    const std::string written = pipe.available();
    EXPECT_EQ(written, c.written);
    // The message is made only for the lines that are written.
    EXPECT_EQ(evaluated, static_cast<int>(std::count(written.begin(), written.end(), '\n')));
  }
}

// With no interval given: 4999 ms after the first line is still inside the window, and one more
// millisecond reaches exactly 5 s and is written.
TEST(DiagnosticChannelTest, ThrottledDefaultsToFiveSeconds) {
  dispatch::VirtualTime vt;
  TestPipe pipe;
  DiagnosticChannel diag(pipe.writeEnd());
  diag.throttled("k", [] { return std::string("first"); });
  vt.fastForwardBy(4999ms);
  diag.throttled("k", [] { return std::string("too soon"); });
  vt.fastForwardBy(1ms);
  diag.throttled("k", [] { return std::string("again"); });
  EXPECT_EQ(pipe.available(), "# first\n# again\n");
}

}  // namespace
