// Runs a program as a child process the way the desktop application does,
// and collects what it wrote and how it ended.
//
// Threading: any thread; each call owns its child.
#pragma once

#include <string>
#include <vector>

namespace process_testing {

struct ProcessResult {
  bool exited = false;  // ended through exit (not a signal)
  int exitStatus = -1;  // when `exited`
  int signal = 0;       // when not `exited`
  std::string out;      // everything written on standard output
  std::string err;      // everything written on standard error
};

// Starts `path` with `arguments` (without the program name), standard input
// on /dev/null, and waits for it to end.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace process_testing
