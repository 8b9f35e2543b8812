// Runs a program as a child process the way the desktop application does,
// and collects what it wrote and how it ended.
//
// Threading: any thread; each call owns its child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace process_testing {

struct ProcessResult {
  bool exited = false;  // ended through exit (not a signal)
  int exitStatus = -1;  // when `exited`
  int signal = 0;       // when not `exited`
  std::string out;      // everything written on standard output
  std::string err;      // everything written on standard error
  std::string events;   // everything written on descriptor 3, when read
  std::string input;    // everything written on standard input, when a socket
};

// How the child starts, where a test needs more than the usual.
struct Launch {
  std::vector<int> closed;               // descriptors (0 to 3) the child starts without
  bool readEvents = false;               // a pipe at descriptor 3, read into `events`
  bool inputSocket = false;              // standard input one end of a socket pair, as a
                                         // JavaScript runtime gives it; read into `input`
  std::vector<std::string> environment;  // NAME=VALUE added to the test's own
  std::function<void(pid_t)> started;    // runs once the child is started
  // A child still running after this long is killed (a hang fails the test
  // rather than the test run).
  std::chrono::seconds guard{60};
};

// Starts `path` with `arguments` (without the program name), standard input
// on /dev/null, and waits for it to end.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments,
                         const Launch& launch = {});

}  // namespace process_testing
