// The invariants a capture run must keep, judged from outside: the frame
// stream, the event lines, the diagnostic lines, the exit status and the
// simulated platform's records, against what the scenario did.
//
// Threading: plain functions.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/tools/fault-sim/child_run.h"

namespace fault_sim {

struct Violation {
  std::string invariant;  // a short name: "frames-whole", "one-stopped", ...
  std::string detail;
};

// `records` is what the simulated platform wrote at exit (null when it
// wrote nothing).
std::vector<Violation> checkRun(const nlohmann::json& scenario, const ChildOutput& run,
                                const nlohmann::json& records);

}  // namespace fault_sim
