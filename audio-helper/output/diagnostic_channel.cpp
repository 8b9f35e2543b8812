#include "audio-helper/output/diagnostic_channel.h"

#include <algorithm>

#include "audio-helper/output/monotonic_clock.h"

DiagnosticChannel::DiagnosticChannel(int fd) : writer_(fd) {}

void DiagnosticChannel::log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 3);
  line.append("# ");
  line.append(message);
  line.push_back('\n');
  // A diagnostic that cannot be written is dropped: there is no other
  // channel to report it on, and the writer remembers the broken descriptor.
  (void)writer_.write(line);
}

bool DiagnosticChannel::admit(std::string_view key, std::chrono::nanoseconds interval) {
  const std::uint64_t now = MonotonicClock::nowNs();
  const std::uint64_t windowNs =
      static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 0));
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
