/*
 * Answers each host query from values the test stored, holding one lock in every method so a
 * setter on the test's thread and a query on another see whole values. The operating system
 * version is kept apart from the other answers and set on its own, and only the thermal query is
 * counted.
 */
#include "audio-helper/platform/sim/sim_host_info.h"

namespace platform::sim {

void SimHostInfo::setAnswers(Answers answers) {
  dispatch::MutexLock guard(lock_);
  answers_ = std::move(answers);
}

void SimHostInfo::setOperatingSystemVersion(std::optional<OperatingSystemVersion> version) {
  dispatch::MutexLock guard(lock_);
  version_ = version;
}

int SimHostInfo::thermalReads() const {
  dispatch::MutexLock guard(lock_);
  return thermalReads_;
}

std::optional<std::int64_t> SimHostInfo::thermalState() {
  dispatch::MutexLock guard(lock_);
  // Counted even when no thermal answer is set.
  ++thermalReads_;
  return answers_.thermalState;
}

std::optional<bool> SimHostInfo::isLowPowerModeEnabled() {
  dispatch::MutexLock guard(lock_);
  return answers_.lowPowerMode;
}

std::optional<std::int32_t> SimHostInfo::memoryPressureLevel() {
  dispatch::MutexLock guard(lock_);
  return answers_.memoryPressureLevel;
}

std::optional<SwapUsage> SimHostInfo::swapUsage() {
  dispatch::MutexLock guard(lock_);
  return answers_.swapUsage;
}

std::optional<std::string> SimHostInfo::mainBundleIdentifier() {
  dispatch::MutexLock guard(lock_);
  return answers_.mainBundleIdentifier;
}

std::optional<OperatingSystemVersion> SimHostInfo::operatingSystemVersion() {
  dispatch::MutexLock guard(lock_);
  return version_;
}

}  // namespace platform::sim
