// What the option parsers' tests share.
//
// Threading: pure functions; any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace cli {

// The process IDs a parser excludes when the command line names `others`:
// the helper's own, then those.
inline std::set<pid_t> ownAnd(std::initializer_list<pid_t> others) {
  std::set<pid_t> pids{getpid()};
  pids.insert(others.begin(), others.end());
  return pids;
}

// One command line for `--exclude-pid`, which every command that takes the
// option reads alike: the words after the command word, and the process IDs
// the parser then excludes.
struct ExcludedProcessesCase {
  const char* name;
  std::vector<std::string> words;
  std::set<pid_t> excluded;

  // The whole command line of `command` with the case's words.
  std::vector<std::string> after(const std::string& command) const {
    std::vector<std::string> line{command};
    line.insert(line.end(), words.begin(), words.end());
    return line;
  }
};

// The cases each command's option test runs through its own parser.
inline std::vector<ExcludedProcessesCase> excludedProcessesCases() {
  return {
      {"none", {}, ownAnd({})},
      {"repeated, in any order", {"--exclude-pid", "2", "--exclude-pid", "1"}, ownAnd({1, 2})},
      {"readable process IDs only",
       {"--exclude-pid", "12", "--exclude-pid", "x", "--exclude-pid"},
       ownAnd({12})},
      {"a process ID value is never an option name",
       {"--exclude-pid", "--exclude-pid", "7", "--exclude-pid", "+8"},
       ownAnd({8})},
      {"process IDs must fit 32 bits",
       {"--exclude-pid", "2147483648", "--exclude-pid", "-2147483648", "--exclude-pid", ""},
       ownAnd({std::numeric_limits<pid_t>::min()})},
  };
}

}  // namespace cli
