// What the option parsers' tests share.
//
// Threading: pure functions; any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>
#include <set>

namespace cli {

// The process IDs a parser excludes when the command line names `others`:
// the helper's own, then those.
inline std::set<pid_t> ownAnd(std::initializer_list<pid_t> others) {
  std::set<pid_t> pids{getpid()};
  pids.insert(others.begin(), others.end());
  return pids;
}

}  // namespace cli
