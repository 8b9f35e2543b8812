// The helper's single clock: monotonic nanoseconds on the host clock.
//
// Threading: any thread.
#pragma once

#include <cstdint>

namespace MonotonicClock {

// The present time in nanoseconds.
std::uint64_t nowNs();

// Converts host ticks (as in audio time stamps) to nanoseconds on the same
// scale as `nowNs()`.
std::uint64_t hostTimeToNs(std::uint64_t hostTicks);

// Makes the next conversion read the host timebase again (tests that
// override it).
void reloadTimebase();

}  // namespace MonotonicClock
