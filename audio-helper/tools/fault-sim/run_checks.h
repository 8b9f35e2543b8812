// The event and platform-record halves of the invariants (invariants.h).
//
// Threading: plain functions.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/tools/fault-sim/child_run.h"
#include "audio-helper/tools/fault-sim/invariants.h"
#include "audio-helper/tools/fault-sim/run_facts.h"

namespace fault_sim {

// The event lines against the exit status and the stop.
std::vector<Violation> checkEvents(const RunFacts& facts, const ChildOutput& run,
                                   const nlohmann::json& records);

// The platform's objects: torn down in order, none left behind, a bounded
// number alive at once, no engine running after the stop.
std::vector<Violation> checkRecords(const RunFacts& facts, const nlohmann::json& records);

}  // namespace fault_sim
