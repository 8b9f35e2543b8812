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

#include <string>

#include "audio-helper/platform/sim/sim_hal.h"
#include "audio-helper/tools/sim/scenario_reader.h"

namespace scenario {

// The signal of `audio` for a stream of `rate` frames per second. WAV paths
// are taken relative to `baseDir`. Throws `ScenarioError` naming the key
// that is wrong.
platform::sim::Signal makeSignal(const ScenarioNode& audio, double rate,
                                 const std::string& baseDir);

}  // namespace scenario
