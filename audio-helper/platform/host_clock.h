// The host clock the audio time stamps are expressed in: a tick counter and
// the ratio that turns ticks into nanoseconds (mach_absolute_time and
// mach_timebase_info on macOS). On Linux the ticks are the dispatch
// runtime's clock in nanoseconds (CLOCK_MONOTONIC, or virtual time in
// tests) and the timebase is 1/1.
//
// Threading: any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct Timebase {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
};

// The present host time in ticks.
std::uint64_t hostTicks();

// The host timebase.
Timebase hostTimebase();

// Replaces the timebase the host reports (tests); nullopt restores the real
// one. Readers that cache the timebase must be told to reread it.
void overrideHostTimebase(std::optional<Timebase> timebase);

}  // namespace platform
