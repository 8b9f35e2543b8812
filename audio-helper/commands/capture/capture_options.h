// The options of `capture` and their parser. The parser reads the whole
// argument array (index 0 is the command word); an empty result is a usage
// error.
//
// Threading: a plain value and pure functions; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct CaptureOptions {
  double rate = 48000;
  std::int64_t frameMs = 10;
  std::int32_t eventsFd = 3;
  std::string tapName = "System Audio";
  bool wantsMic = true;
  bool wantsSystem = true;
  std::set<pid_t> excludedPIDs;
  bool pauseMicWhenMuted = false;

  // frameMs x rate / 1000, rounded half away from zero, at least 1.
  std::int64_t frameSamples() const;

  static std::optional<CaptureOptions> parse(const std::vector<std::string>& arguments);
};
