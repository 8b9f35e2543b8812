#include "audio-helper/platform/sim/sim_host_info.h"

namespace platform::sim {

void SimHostInfo::setAnswers(Answers answers) {
  std::lock_guard<std::mutex> guard(lock_);
  answers_ = std::move(answers);
}

void SimHostInfo::setOperatingSystemVersion(std::optional<OperatingSystemVersion> version) {
  std::lock_guard<std::mutex> guard(lock_);
  version_ = version;
}

int SimHostInfo::thermalReads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return thermalReads_;
}

std::optional<std::int64_t> SimHostInfo::thermalState() {
  std::lock_guard<std::mutex> guard(lock_);
  ++thermalReads_;
  return answers_.thermalState;
}

std::optional<bool> SimHostInfo::isLowPowerModeEnabled() {
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.lowPowerMode;
}

std::optional<std::int32_t> SimHostInfo::memoryPressureLevel() {
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.memoryPressureLevel;
}

std::optional<SwapUsage> SimHostInfo::swapUsage() {
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.swapUsage;
}

std::optional<std::string> SimHostInfo::mainBundleIdentifier() {
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.mainBundleIdentifier;
}

std::optional<OperatingSystemVersion> SimHostInfo::operatingSystemVersion() {
  std::lock_guard<std::mutex> guard(lock_);
  return version_;
}

}  // namespace platform::sim
