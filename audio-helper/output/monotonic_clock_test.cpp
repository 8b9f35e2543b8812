/*
 * Tests the conversion of host ticks to nanoseconds under overridden timebases, the clock's
 * reading under virtual time, and that the timebase stays cached until it is reloaded. Each
 * override is paired with `reloadTimebase`, because the converter keeps the first timebase it
 * reads.
 */
#include "audio-helper/output/monotonic_clock.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/platform/host_clock.h"

namespace {

using namespace std::chrono_literals;

class MonotonicClockTest : public ::testing::Test {
 protected:
  void useTimebase(std::uint32_t numer, std::uint32_t denom) {
    platform::overrideHostTimebase(platform::Timebase{numer, denom});
    MonotonicClock::reloadTimebase();
  }
  // Drops both the override and the cache, so the next test reads the host timebase afresh.
  void TearDown() override {
    platform::overrideHostTimebase(std::nullopt);
    MonotonicClock::reloadTimebase();
  }
};

struct ConversionCase {
  std::uint32_t numer, denom;
  std::uint64_t ticks, ns;
};

TEST_F(MonotonicClockTest, ConvertsHostTicksWithTheTimebase) {
  // A 1/1 timebase returns the ticks unchanged, even UINT64_MAX. Under 125/3, one tick gives 41
  // after truncation, and 24,000,000 ticks give exactly one second.
  const std::vector<ConversionCase> cases = {
      {1, 1, 0, 0},
      {1, 1, 123'456'789'012'345ull, 123'456'789'012'345ull},
      {1, 1, UINT64_MAX, UINT64_MAX},
      {125, 3, 24'000'000, 1'000'000'000},
      {125, 3, 1, 41},
      // Whole seconds of ticks and the rest are scaled separately:
      // 2e9 x 125 / 3 + 999999999 x 125 / 3.
      {125, 3, 2'999'999'999ull, 83'333'333'333ull + 41'666'666'625ull},
      {3, 125, 1'000'000'000, 24'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.numer << "/" << c.denom << " of " << c.ticks);
    useTimebase(c.numer, c.denom);
    EXPECT_EQ(MonotonicClock::hostTimeToNs(c.ticks), c.ns);
  }
}

TEST_F(MonotonicClockTest, ReadsTheRuntimeClock) {
  dispatch::VirtualTime vt;
  EXPECT_EQ(MonotonicClock::nowNs(), dispatch::kVirtualEpoch);
  vt.fastForwardBy(1500ms);
  EXPECT_EQ(MonotonicClock::nowNs(), dispatch::kVirtualEpoch + 1'500'000'000ull);
  EXPECT_EQ(platform::hostTicks(), dispatch::now());

  // With another timebase the host ticks are scaled on their way to ns.
  useTimebase(125, 3);
  EXPECT_EQ(MonotonicClock::nowNs(), MonotonicClock::hostTimeToNs(dispatch::now()));
  // The expected value is what the split gives for 1,001,500,000,000 ticks: 1,001e9 x 125 / 3 +
  // 5e8 x 125 / 3 = 41,708,333,333,333 + 20,833,333,333.
  EXPECT_EQ(MonotonicClock::nowNs(), 41'729'166'666'666ull);
}

TEST_F(MonotonicClockTest, KeepsTheTimebaseUntilToldToReread) {
  useTimebase(125, 3);
  EXPECT_EQ(MonotonicClock::hostTimeToNs(24'000'000), 1'000'000'000u);
  // Removing the override alone changes nothing, because the cached 125/3 stays in use until
  // `reloadTimebase` clears it.
  platform::overrideHostTimebase(std::nullopt);
  EXPECT_EQ(MonotonicClock::hostTimeToNs(24'000'000), 1'000'000'000u);
  MonotonicClock::reloadTimebase();
  EXPECT_EQ(MonotonicClock::hostTimeToNs(24'000'000), 24'000'000u);
}

}  // namespace
