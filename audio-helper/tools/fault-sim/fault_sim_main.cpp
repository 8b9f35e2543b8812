// ostrel-fault-sim: runs the simulated helper's `capture` over seeded random
// fault scenarios in virtual time and checks what it wrote from outside.
//
//   ostrel-fault-sim --seeds N [--first-seed S] [--minutes M] [--jobs J]
//                    [--twice] [--progress] [--out DIR] [--sim PATH]
//   ostrel-fault-sim --replay FILE... [--sim PATH]
//
// Each seed draws one scenario (scenario_draw.h), runs it and checks the
// invariants (invariants.h). A violation prints the seed, the invariant and
// the scenario file written to DIR (default "fault-scenarios"), which
// `ostrel-audio-helper-sim --sim-scenario FILE capture ...` (the arguments
// are in the file under "faultSim") replays to the same bytes. `--twice`
// runs every seed a second time and counts any byte that differs as a
// violation. `--replay` checks saved scenarios instead of drawing new ones.
// `--progress` writes a line at every hundredth of the runs done.
// The last line is "N seeds, V violations"; the exit status is 1 when V > 0.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio-helper/tools/fault-sim/fault_run.h"
#include "audio-helper/tools/fault-sim/scenario_draw.h"

namespace {

struct Options {
  std::uint64_t seeds = 0;
  std::uint64_t firstSeed = 1;
  double minutes = 1;
  unsigned jobs = 1;
  bool twice = false;
  bool progress = false;
  std::string outDir = "fault-scenarios";
  std::string sim = OSTREL_AUDIO_HELPER_SIM_PATH;
  std::vector<std::string> replay;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool last = i + 1 == argc;
    if (word == "--twice") {
      o.twice = true;
    } else if (word == "--progress") {
      o.progress = true;
    } else if (word == "--replay") {
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
        o.replay.push_back(argv[++i]);
    } else if (last) {
      return std::nullopt;
    } else if (word == "--seeds") {
      o.seeds = std::stoull(argv[++i]);
    } else if (word == "--first-seed") {
      o.firstSeed = std::stoull(argv[++i]);
    } else if (word == "--minutes") {
      o.minutes = std::stod(argv[++i]);
    } else if (word == "--jobs") {
      o.jobs = unsigned(std::max(1, std::stoi(argv[++i])));
    } else if (word == "--out") {
      o.outDir = argv[++i];
    } else if (word == "--sim") {
      o.sim = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (o.seeds == 0 && o.replay.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception&) {
  }
  if (!options) {
    std::cerr << "usage: ostrel-fault-sim --seeds N [--first-seed S] [--minutes M] [--jobs J] "
                 "[--twice] [--progress] [--out DIR] [--sim PATH]\n"
                 "       ostrel-fault-sim --replay FILE... [--sim PATH]\n";
    return 64;
  }
  // The children inherit an ignored SIGPIPE, as the desktop application's do.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<fault_sim::Case> cases;
  for (const auto& file : options->replay) cases.push_back(fault_sim::Case::fromFile(file));
  for (std::uint64_t i = 0; i < options->seeds; ++i) {
    const std::uint64_t seed = options->firstSeed + i;
    cases.push_back({"seed " + std::to_string(seed),
                     fault_sim::drawScenario(seed, options->minutes),
                     "seed-" + std::to_string(seed) + ".json"});
  }
  const auto began = std::chrono::steady_clock::now();
  const auto results = fault_sim::runCases(cases, options->sim, options->jobs, options->twice,
                                           options->progress ? &std::cout : nullptr);
  const std::size_t violations = fault_sim::report(cases, results, options->outDir, std::cout);
  std::cout << "real time taken: "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                began)
                   .count()
            << " s\n";
  std::cout << cases.size() << " seeds, " << violations << " violations" << std::endl;
  return violations == 0 ? 0 : 1;
}
