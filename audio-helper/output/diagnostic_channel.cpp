#include "audio-helper/output/diagnostic_channel.h"

#include <limits>

#include "audio-helper/output/monotonic_clock.h"

DiagnosticChannel::DiagnosticChannel(int fd) : writer_(fd) {}

void DiagnosticChannel::log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 3);
  line.append("# ");
  line.append(message);
  line.push_back('\n');
  writer_.write(line);
}

bool DiagnosticChannel::admit(std::string_view key, std::uint64_t intervalMs) {
  const std::uint64_t now = MonotonicClock::nowNs();
  constexpr std::uint64_t kNsPerMs = 1'000'000;
  const std::uint64_t windowNs = intervalMs > std::numeric_limits<std::uint64_t>::max() / kNsPerMs
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : intervalMs * kNsPerMs;
  dispatch::MutexLock guard(lock_);
  auto found = lastAt_.find(std::string(key));
  if (found != lastAt_.end()) {
    if (now - found->second < windowNs) return false;
    found->second = now;
  } else {
    lastAt_.emplace(std::string(key), now);
  }
  return true;
}
