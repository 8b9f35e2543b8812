// The machine as Linux shows it: swap usage from /proc/meminfo. Linux has no
// thermal state, low-power mode, memory-pressure level or main bundle in the
// platform's sense; those answers are absent. The operating-system version is
// the one the installed audio backend behaves as (the version gates of the
// audio code ask it), and absent without one.
//
// Threading: any thread; the state is fixed at construction.
#pragma once

#include <string_view>

#include "audio-helper/platform/host_info.h"

namespace platform::linux_os {

class LinuxHostInfo final : public HostInfo {
 public:
  explicit LinuxHostInfo(std::optional<OperatingSystemVersion> audioBackendVersion = std::nullopt)
      : audioBackendVersion_(audioBackendVersion) {}

  std::optional<std::int64_t> thermalState() override { return std::nullopt; }
  std::optional<bool> isLowPowerModeEnabled() override { return std::nullopt; }
  std::optional<std::int32_t> memoryPressureLevel() override { return std::nullopt; }
  std::optional<SwapUsage> swapUsage() override;
  std::optional<std::string> mainBundleIdentifier() override { return std::nullopt; }
  std::optional<OperatingSystemVersion> operatingSystemVersion() override {
    return audioBackendVersion_;
  }

  // The swap record of a /proc/meminfo text: SwapTotal and SwapFree (kB);
  // nothing when either line is missing or unreadable.
  static std::optional<SwapUsage> swapUsageFromMeminfo(std::string_view meminfo);

 private:
  const std::optional<OperatingSystemVersion> audioBackendVersion_;
};

}  // namespace platform::linux_os
