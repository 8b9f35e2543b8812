#include "audio-helper/platform/host_clock.h"

#include <atomic>

#include "audio-helper/platform/dispatch/dispatch.h"

namespace platform {
namespace {

// The overriding timebase, numerator in the high half and denominator in the
// low half; 0 means "none, use the real one".
std::atomic<std::uint64_t> overridden{0};

}  // namespace

std::uint64_t hostTicks() { return dispatch::now(); }

Timebase hostTimebase() {
  const std::uint64_t packed = overridden.load(std::memory_order_acquire);
  if (packed == 0) return Timebase{1, 1};
  return Timebase{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

void overrideHostTimebase(std::optional<Timebase> timebase) {
  overridden.store(timebase ? (std::uint64_t{timebase->numer} << 32) | timebase->denom : 0,
                   std::memory_order_release);
}

}  // namespace platform
