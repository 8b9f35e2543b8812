// A simulated host: the test sets every answer; all are absent at first.
//
// Threading: any thread; a leaf lock guards the state.
#pragma once

#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/host_info.h"

namespace platform::sim {

class SimHostInfo final : public HostInfo {
 public:
  struct Answers {
    std::optional<std::int64_t> thermalState;
    std::optional<bool> lowPowerMode;
    std::optional<std::int32_t> memoryPressureLevel;
    std::optional<SwapUsage> swapUsage;
    std::optional<std::string> mainBundleIdentifier;
  };

  // --- knobs the test sets ---
  void setAnswers(Answers answers);
  // Absent at first, as on a system that is not macOS.
  void setOperatingSystemVersion(std::optional<OperatingSystemVersion> version);

  // --- records the test reads ---
  int thermalReads() const;  // one per machine reading

  // --- HostInfo ---
  std::optional<std::int64_t> thermalState() override;
  std::optional<bool> isLowPowerModeEnabled() override;
  std::optional<std::int32_t> memoryPressureLevel() override;
  std::optional<SwapUsage> swapUsage() override;
  std::optional<std::string> mainBundleIdentifier() override;
  std::optional<OperatingSystemVersion> operatingSystemVersion() override;

 private:
  mutable dispatch::Mutex lock_;
  Answers answers_ GUARDED_BY(lock_);
  std::optional<OperatingSystemVersion> version_ GUARDED_BY(lock_);
  int thermalReads_ GUARDED_BY(lock_) = 0;
};

}  // namespace platform::sim
