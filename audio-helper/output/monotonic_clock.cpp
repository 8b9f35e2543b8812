#include "audio-helper/output/monotonic_clock.h"

#include <atomic>

#include "audio-helper/platform/host_clock.h"

namespace MonotonicClock {
namespace {

// The cached host timebase, numerator in the high half and denominator in
// the low half; 0 means "not read yet".
std::atomic<std::uint64_t> cachedTimebase{0};

platform::Timebase timebase() {
  std::uint64_t packed = cachedTimebase.load(std::memory_order_acquire);
  if (packed == 0) {
    const platform::Timebase read = platform::hostTimebase();
    packed = (std::uint64_t{read.numer} << 32) | read.denom;
    // Every reader computes the same value, so a race here is harmless.
    cachedTimebase.store(packed, std::memory_order_release);
  }
  return platform::Timebase{static_cast<std::uint32_t>(packed >> 32),
                            static_cast<std::uint32_t>(packed)};
}

}  // namespace

std::uint64_t nowNs() { return hostTimeToNs(platform::hostTicks()); }

std::uint64_t hostTimeToNs(std::uint64_t hostTicks) {
  const platform::Timebase base = timebase();
  if (base.numer == base.denom) return hostTicks;
  // Whole seconds and the rest are scaled separately so that the products
  // stay within 64 bits.
  constexpr std::uint64_t kBillion = 1'000'000'000;
  const std::uint64_t whole = (hostTicks / kBillion) * kBillion;
  const std::uint64_t rest = hostTicks % kBillion;
  return whole * base.numer / base.denom + rest * base.numer / base.denom;
}

void reloadTimebase() { cachedTimebase.store(0, std::memory_order_release); }

}  // namespace MonotonicClock
