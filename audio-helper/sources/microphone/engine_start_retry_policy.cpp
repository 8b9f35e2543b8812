#include "audio-helper/sources/microphone/engine_start_retry_policy.h"

const EngineStartRetryPolicy& EngineStartRetryPolicy::defaultPolicy() {
  static const EngineStartRetryPolicy policy{{0.25, 0.5, 1.0, 2.0}};
  return policy;
}

std::optional<double> EngineStartRetryPolicy::delay(int afterFailures) const {
  std::optional<double> result;
  if (afterFailures >= 1 && static_cast<std::size_t>(afterFailures) <= delays.size()) {
    result = delays[static_cast<std::size_t>(afterFailures) - 1];
  }
  return result;
}
