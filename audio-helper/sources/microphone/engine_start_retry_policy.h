// How long the microphone waits before retrying a failed engine start: one
// delay per consecutive failure, and none once they run out.
//
// Threading: a plain value; any thread.
#pragma once

#include <optional>
#include <vector>

struct EngineStartRetryPolicy {
  std::vector<double> delays;  // seconds

  // 0.25, 0.5, 1 and 2 seconds.
  static const EngineStartRetryPolicy& defaultPolicy();

  // The delay after `failures` consecutive failures (the first delay after
  // one); nothing for 0, a negative count or one past the last delay.
  std::optional<double> delay(int afterFailures) const;

  bool operator==(const EngineStartRetryPolicy&) const = default;
};
