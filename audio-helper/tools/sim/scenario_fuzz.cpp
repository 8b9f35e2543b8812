// Feeds arbitrary text to the scenario loader: whatever a scenario file
// says, loading it either builds the machine or throws a ScenarioError; it
// never crashes, never throws anything else, and never allocates without
// bound. WAV paths resolve in a folder that holds no files.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "audio-helper/tools/sim/scenario_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = nlohmann::json::parse(data, data + size, nullptr, false, true);
  if (document.is_discarded()) return 0;
  try {
    scenario::SimMachine::load(document, "/nonexistent-scenario-folder");
  } catch (const scenario::ScenarioError&) {
  }
  return 0;
}
