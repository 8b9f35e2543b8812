// CLOCK_MONOTONIC in nanoseconds: the host time the backend's stamps are in
// (the helper's host ticks on Linux are the same clock).
//
// Threading: any thread.
#pragma once

#include <time.h>

#include <cstdint>

namespace platform::linux_os::pulse {

inline std::uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

}  // namespace platform::linux_os::pulse
