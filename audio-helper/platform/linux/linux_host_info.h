// The machine as Linux shows it: swap usage from /proc/meminfo. Linux has no
// thermal state, low-power mode, memory-pressure level or main bundle in the
// platform's sense; those answers are absent.
//
// Threading: any thread; no state.
#pragma once

#include <string_view>

#include "audio-helper/platform/host_info.h"

namespace platform::linux_os {

class LinuxHostInfo final : public HostInfo {
 public:
  std::optional<std::int64_t> thermalState() override { return std::nullopt; }
  std::optional<bool> isLowPowerModeEnabled() override { return std::nullopt; }
  std::optional<std::int32_t> memoryPressureLevel() override { return std::nullopt; }
  std::optional<SwapUsage> swapUsage() override;
  std::optional<std::string> mainBundleIdentifier() override { return std::nullopt; }

  // The swap record of a /proc/meminfo text: SwapTotal and SwapFree (kB);
  // nothing when either line is missing or unreadable.
  static std::optional<SwapUsage> swapUsageFromMeminfo(std::string_view meminfo);
};

}  // namespace platform::linux_os
