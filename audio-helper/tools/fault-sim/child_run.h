// One run of the simulated helper's `capture` as a child process, the way
// the desktop application starts it: frames on a pipe at standard output,
// events on a pipe at descriptor 3, diagnostics on a pipe at standard
// error, standard input a pipe held open for the whole run, SIGPIPE
// ignored. Everything the child writes is kept, byte for byte.
//
// Threading: any thread; each call owns its child and its pipes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace fault_sim {

struct ChildOutput {
  std::string frames;       // standard output
  std::string events;       // descriptor 3
  std::string diagnostics;  // standard error
  bool exited = false;      // ended through exit, not a signal
  int exitStatus = -1;
  int signal = 0;
  bool killedAfterGuard = false;  // still running after the real-time guard
};

// Runs `program` with `arguments` and collects its output. A child still
// running after `guard` of real time is killed (a hung run).
ChildOutput runChild(const std::string& program, const std::vector<std::string>& arguments,
                     std::chrono::seconds guard);

}  // namespace fault_sim
