// Drawing a random fault scenario from a seed.
//
// A seed fixes everything: the simulated machine (OS version, devices,
// permission and its answer), the helper's options and a timeline of faults
// from the simulated platform's vocabulary, ending with a stop at the run's
// length. The scenario is a plain scenario file (docs/scenarios.md) that
// `ostrel-audio-helper-sim --sim-scenario` plays; the helper's options ride
// along under "faultSim" so that the file alone replays the run.
//
// Threading: plain functions; each call owns its generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fault_sim {

// The scenario of `seed` for a run of `minutes` virtual minutes.
nlohmann::json drawScenario(std::uint64_t seed, double minutes);

// The helper's options that a scenario carries ("faultSim.arguments"),
// after the command word.
std::vector<std::string> helperArguments(const nlohmann::json& scenario);

}  // namespace fault_sim
