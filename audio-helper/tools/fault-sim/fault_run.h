// Running fault cases: each scenario through the simulated helper as a
// child process, checked against the invariants, on a few worker threads,
// and the report of what broke.
//
// Threading: `runCases` starts its workers and joins them before it
// returns; each case is run by one worker.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/tools/fault-sim/invariants.h"

namespace fault_sim {

struct Case {
  std::string name;  // "seed 17", or the file replayed
  nlohmann::json scenario;
  std::string fileName;  // where a violating scenario is written

  static Case fromFile(const std::string& path);
};

struct CaseResult {
  std::vector<Violation> violations;
  std::uint64_t virtualNs = 0;  // virtual time the run covered
};

// Runs every case with `jobs` workers; with `twice`, each case runs a
// second time and any byte that differs is a violation. With `progress`,
// a line goes there at every hundredth of the cases done.
std::vector<CaseResult> runCases(const std::vector<Case>& cases, const std::string& sim,
                                 unsigned jobs, bool twice, std::ostream* progress = nullptr);

// Prints each violation with its case and writes the scenario of each
// violating case to `outDir`; returns the number of violations.
std::size_t report(const std::vector<Case>& cases, const std::vector<CaseResult>& results,
                   const std::string& outDir, std::ostream& out);

}  // namespace fault_sim
