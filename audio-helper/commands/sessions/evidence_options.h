// The options of `sessions` and their parser. The parser reads the whole
// argument array (index 0 is the command word); every command line parses.
//
// Threading: a plain value and pure functions; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct EvidenceOptions {
  std::int64_t intervalMs = 1000;
  std::vector<std::string> tabHosts;
  std::set<pid_t> excludedPIDs;

  static std::optional<EvidenceOptions> parse(const std::vector<std::string>& arguments);
};
