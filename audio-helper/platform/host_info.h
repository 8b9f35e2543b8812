// What the helper asks about the machine and about itself: the operating
// system's version, the process information object's thermal state and
// low-power mode, the kernel's memory-pressure level and swap usage
// (sysctl), and the main bundle's identifier.
//
// On Linux swap usage comes from /proc/meminfo; the other answers do not
// exist there and are absent (there is no macOS version: what the audio
// platform can do is then for its own calls to say).
//
// Threading: any thread; calls are synchronous and keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace platform {

// The kernel's swap-usage record (sysctl "vm.swapusage").
struct SwapUsage {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint32_t pageSize = 0;
  bool encrypted = false;
};

// NSProcessInfo operatingSystemVersion.
struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  // isOperatingSystemAtLeastVersion: this version is `other` or later.
  bool atLeast(const OperatingSystemVersion& other) const {
    return std::tie(major, minor, patch) >= std::tie(other.major, other.minor, other.patch);
  }
  friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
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
  // NSProcessInfo operatingSystemVersion; nothing on a system that is not
  // macOS.
  virtual std::optional<OperatingSystemVersion> operatingSystemVersion() { return std::nullopt; }
};

HostInfo& hostInfo();
void installHostInfo(std::shared_ptr<HostInfo> info);

}  // namespace platform
