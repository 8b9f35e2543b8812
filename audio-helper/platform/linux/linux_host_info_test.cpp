/*
 * Exercises meminfo parsing on fixed texts, and what a LinuxHostInfo reports with and without an
 * audio backend version.
 */
#include "audio-helper/platform/linux/linux_host_info.h"

#include <gtest/gtest.h>

namespace {

using platform::linux_os::LinuxHostInfo;

TEST(LinuxHostInfo, SwapFromMeminfo) {
  const auto usage = LinuxHostInfo::swapUsageFromMeminfo(
      "MemTotal:       16000000 kB\nSwapTotal:       2097148 kB\nSwapFree:        1048572 kB\n");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->totalBytes, 2097148ull * 1024);
  EXPECT_EQ(usage->availableBytes, 1048572ull * 1024);
  // 1048576 kB is 1048576 × 1024 bytes, which shifted right by 20 gives 1024 MiB.
  EXPECT_EQ(usage->usedBytes, 1048576ull * 1024);
  EXPECT_EQ(usage->usedBytes >> 20, 1024u);

  // A missing SwapFree, an unparsable value and a longer key that only starts with SwapTotal each
  // give nothing; a last line without a newline still parses.
  EXPECT_FALSE(LinuxHostInfo::swapUsageFromMeminfo("SwapTotal: 5 kB\n").has_value());
  EXPECT_FALSE(LinuxHostInfo::swapUsageFromMeminfo("SwapTotal: x kB\nSwapFree: 1 kB\n"));
  EXPECT_FALSE(LinuxHostInfo::swapUsageFromMeminfo("SwapTotalish: 5 kB\nSwapFree: 1 kB\n"));
  EXPECT_EQ(LinuxHostInfo::swapUsageFromMeminfo("SwapTotal: 0 kB\nSwapFree: 0 kB")->usedBytes, 0u);
}

TEST(LinuxHostInfo, OnlySwapIsAvailable) {
  LinuxHostInfo host;
  // Expects the machine running the test to have a readable /proc/meminfo with both swap lines.
  EXPECT_TRUE(host.swapUsage().has_value());
  EXPECT_FALSE(host.thermalState() || host.isLowPowerModeEnabled() || host.memoryPressureLevel() ||
               host.mainBundleIdentifier() || host.operatingSystemVersion());
}

// With an audio backend the version is the one it behaves as: new enough for
// process taps, older than the system-audio permission prompt.
TEST(LinuxHostInfo, ReportsTheVersionTheAudioBackendBehavesAs) {
  LinuxHostInfo host(platform::OperatingSystemVersion{14, 2, 0});
  const auto version = host.operatingSystemVersion();
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->atLeast({14, 2, 0}));
  EXPECT_FALSE(version->atLeast({14, 4, 0}));
}

}  // namespace
