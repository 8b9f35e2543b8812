// The options of `probe-system-audio` and their parser. The parser reads the
// whole argument array (index 0 is the command word); an empty result is a
// usage error.
//
// Threading: a plain value and pure functions; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ProbeOptions {
  std::int64_t holdMs = 600;
  std::string tapName = "System Audio";
  std::set<pid_t> excludedPIDs;
  std::int32_t eventsFd = 1;

  static std::optional<ProbeOptions> parse(const std::vector<std::string>& arguments);
};
