// The simulated machine a scenario describes, installed as the helper's
// platform, and the scenario's timeline played against it.
//
// A scenario (docs/scenarios.md) is one JSON object:
//   "machine":     devices with their properties, rates and sounds, the
//                  default devices, running processes and which play audio,
//                  the meeting application and its mute menu;
//   "permissions": the microphone permission and the answer to its prompt;
//   "timeline":    events at times from the start ("atMs"): default device
//                  changes, devices appearing and vanishing, engine starts
//                  that fail, throw or hang, stalls of the microphone or the
//                  tap, tap build failures, mute flips, standard input
//                  closing, signals, the frame or event reader going away.
//
// Threading: `load` and `start` on the main thread before the command runs;
// the timeline's events then run on the machine's own serial queue
// "sim.timeline".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/sim/sim_accessibility.h"
#include "audio-helper/platform/sim/sim_audio_engine.h"
#include "audio-helper/platform/sim/sim_capture_authorization.h"
#include "audio-helper/platform/sim/sim_hal.h"
#include "audio-helper/tools/sim/scenario_audio.h"

namespace scenario {

class StdinGate;

class SimMachine {
 public:
  // Builds the machine of `scenario` and installs its services as the
  // platform. WAV paths are relative to `baseDir`. Every key is checked
  // (type, range, the devices and processes it names) before anything runs;
  // a wrong one throws `ScenarioError` naming its path in the file.
  static std::shared_ptr<SimMachine> load(const nlohmann::json& scenario,
                                          const std::string& baseDir);

  // Applies the timeline's events at 0 ms at once (so that they come before
  // anything the command does) and schedules the others from the runtime's
  // present time.
  void start();

  // The run is in real time: from now on the devices deliver the I/O cycles
  // that fell due together, waking once per the machine's "realTimeWakeMs".
  // In virtual time a wake costs nothing, and every cycle comes at its own
  // moment.
  void useRealClock();

  const std::shared_ptr<platform::sim::SimHal>& hal() const { return hal_; }

  // What the simulated platform saw, as JSON: the Core Audio lifecycle
  // calls in order, the engines made with their times, and what is still
  // alive. The fault simulator reads it after the run.
  nlohmann::json records() const;

 private:
  struct TimedAction {
    dispatch::Duration at;
    std::function<void()> action;
  };

  SimMachine() = default;
  void buildMachine(const ScenarioNode& machine);
  platform::sim::SimDevice device(const ScenarioNode& spec);
  platform::sim::Signal soundOrNoise(const ScenarioNode& spec) const;
  void buildProcesses(const ScenarioNode& machine);
  void buildMeetingApp(const ScenarioNode& machine);
  void buildPermissions(const ScenarioNode& permissions);
  void buildTimeline(const std::vector<ScenarioNode>& timeline);
  void addHang(dispatch::Duration at, const ScenarioNode& event);
  std::function<void()> action(const ScenarioNode& event);
  std::function<void()> deviceAction(const std::string& what, const ScenarioNode& event);
  std::function<void()> sourceAction(const std::string& what, const ScenarioNode& event);
  std::function<void()> processAction(const ScenarioNode& event);
  std::function<void()> readerAction(const std::string& what);
  platform::AudioObjectID deviceID(const ScenarioNode& event, const char* key = "device") const;
  platform::AudioObjectID requiredDeviceID(const ScenarioNode& event) const;
  void setMuted(bool muted);

  std::string baseDir_;
  std::shared_ptr<platform::sim::SimHal> hal_;
  std::shared_ptr<platform::sim::SimAccessibility> accessibility_;
  platform::sim::SimAXNodePtr muteItem_;
  bool russianMenu_ = false;
  std::map<std::string, platform::AudioObjectID> deviceIDs_;
  std::map<pid_t, platform::AudioObjectID> processIDs_;
  std::shared_ptr<platform::sim::SimAudioEngineFactory> engines_;
  std::shared_ptr<platform::sim::SimCaptureAuthorization> authorization_;
  platform::AudioObjectID nextDeviceID_ = 40;
  double tapRate_ = 48000;
  dispatch::Duration realTimeWake_{};
  std::shared_ptr<StdinGate> stdinGate_;
  std::vector<TimedAction> timeline_;
  dispatch::QueuePtr queue_;
  dispatch::Time startedAt_ = 0;  // when `start` ran
};

// The machine of a run without a scenario: a built-in microphone speaking a
// beeping tone, built-in speakers playing another tone, and one meeting
// application producing audio; it runs until standard input closes.
nlohmann::json defaultScenario();

}  // namespace scenario
