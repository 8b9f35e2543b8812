// What a simulated source sounds like, as a scenario describes it: a tone
// (optionally beeping on and off), noise, silence, or a WAV file played in a
// loop. Each description becomes a signal for the simulated HAL.
//
//   {"kind": "tone", "hz": 440, "amplitude": 0.3, "onMs": 400, "offMs": 200}
//   {"kind": "noise", "amplitude": 0.05, "seed": 7}
//   {"kind": "silence"}
//   {"kind": "wav", "path": "voice.wav"}     (relative to the scenario file)
//
// Threading: the functions are pure; the signals they make may be called
// from any thread.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "audio-helper/platform/sim/sim_hal.h"

namespace scenario {

// A scenario that cannot be played; the message says where and why.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The signal of `audio` for a stream of `rate` frames per second. WAV paths
// are taken relative to `baseDir`. Throws `ScenarioError`.
platform::sim::Signal makeSignal(const nlohmann::json& audio, double rate,
                                 const std::string& baseDir);

}  // namespace scenario
