// One run of the simulated helper's `capture` as a child process, the way
// the desktop application starts it: frames on a pipe at standard output,
// events on a pipe at descriptor 3, diagnostics on a pipe at standard
// error, standard input a pipe held open for the whole run, SIGPIPE
// ignored. The frame stream goes to a sink as it arrives (a long run writes
// hundreds of megabytes); the events and diagnostics are kept whole.
//
// Threading: any thread; each call owns its child and its pipes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fault_sim {

// Takes the bytes of standard output in the order they came.
using FrameSink = std::function<void(std::string_view)>;

// The frame reader stops reading once `afterBytes` of frames have come,
// for `pause` of real time, or for `helperPause` of the helper's own clock
// (as its heartbeats tell it; never again when `forGood`), then drains in
// `slowReads` small reads spaced apart, as a busy application might.
struct ReaderPause {
  std::uint64_t afterBytes = 0;
  std::chrono::milliseconds pause{0};
  int slowReads = 0;
  std::chrono::milliseconds helperPause{0};
  bool forGood = false;
};

struct ChildOutput {
  std::string events;       // descriptor 3
  std::string diagnostics;  // standard error
  bool exited = false;      // ended through exit, not a signal
  int exitStatus = -1;
  int signal = 0;
  bool killedAfterGuard = false;  // still running after the real-time guard
};

// Runs `program` with `arguments`, hands its frames to `frames` (read at the
// pace `pauses` set) and collects the rest. A child still running after
// `guard` of real time is killed (a hung run).
ChildOutput runChild(const std::string& program, const std::vector<std::string>& arguments,
                     std::chrono::seconds guard, const FrameSink& frames,
                     std::vector<ReaderPause> pauses = {});

}  // namespace fault_sim
