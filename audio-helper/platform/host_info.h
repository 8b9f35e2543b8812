// What the helper asks about the machine and about itself: the process
// information object's thermal state and low-power mode, the kernel's
// memory-pressure level and swap usage (sysctl), and the main bundle's
// identifier.
//
// On Linux swap usage comes from /proc/meminfo; the other answers do not
// exist there and are absent.
//
// Threading: any thread; calls are synchronous and keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The kernel's swap-usage record (sysctl "vm.swapusage").
struct SwapUsage {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint32_t pageSize = 0;
  bool encrypted = false;
};

class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // NSProcessInfo thermalState as its raw value (0 nominal ... 3 critical).
  virtual std::optional<std::int64_t> thermalState() = 0;
  // NSProcessInfo isLowPowerModeEnabled.
  virtual std::optional<bool> isLowPowerModeEnabled() = 0;
  // sysctlbyname("kern.memorystatus_vm_pressure_level") as a 32-bit value;
  // nothing when the call fails.
  virtual std::optional<std::int32_t> memoryPressureLevel() = 0;
  // sysctlbyname("vm.swapusage"); nothing when the call fails.
  virtual std::optional<SwapUsage> swapUsage() = 0;
  // NSBundle.mainBundle bundleIdentifier.
  virtual std::optional<std::string> mainBundleIdentifier() = 0;
};

HostInfo& hostInfo();
void installHostInfo(std::shared_ptr<HostInfo> info);

}  // namespace platform
