#include "audio-helper/tools/sim/scenario_machine.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "audio-helper/platform/accessibility.h"
#include "audio-helper/platform/hal.h"
#include "audio-helper/platform/notification_center.h"
#include "audio-helper/platform/sim/sim_host_info.h"
#include "audio-helper/platform/sim/sim_process_table.h"
#include "audio-helper/platform/sim/sim_workspace.h"
#include "audio-helper/platform/workspace.h"
#include "audio-helper/tools/sim/stdin_gate.h"

namespace scenario {

namespace {

using nlohmann::json;
using platform::AudioObjectID;
using platform::sim::SimDevice;

const std::map<std::string, platform::AudioDeviceTransportType>& transports() {
  static const std::map<std::string, platform::AudioDeviceTransportType> words = {
      {"builtIn", platform::kAudioDeviceTransportTypeBuiltIn},
      {"usb", platform::kAudioDeviceTransportTypeUSB},
      {"bluetooth", platform::kAudioDeviceTransportTypeBluetooth},
      {"bluetoothLE", platform::kAudioDeviceTransportTypeBluetoothLE},
      {"airPlay", platform::kAudioDeviceTransportTypeAirPlay},
      {"hdmi", platform::kAudioDeviceTransportTypeHDMI},
      {"displayPort", platform::kAudioDeviceTransportTypeDisplayPort},
      {"thunderbolt", platform::kAudioDeviceTransportTypeThunderbolt},
      {"pci", platform::kAudioDeviceTransportTypePCI},
      {"virtual", platform::kAudioDeviceTransportTypeVirtual},
      {"aggregate", platform::kAudioDeviceTransportTypeAggregate},
  };
  return words;
}

std::string text(const json& object, const char* key, const std::string& fallback = "") {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                         : fallback;
}

double number(const json& object, const char* key, double fallback) {
  return object.contains(key) && object[key].is_number() ? object[key].get<double>() : fallback;
}

const json& list(const json& object, const char* key) {
  static const json empty = json::array();
  if (!object.contains(key)) return empty;
  if (!object[key].is_array()) throw ScenarioError(std::string("\"") + key + "\" must be a list");
  return object[key];
}

// How often, in real time, a simulated device wakes to deliver the I/O
// cycles that fell due: every wake of a thread costs tens of microseconds of
// CPU, far more than a cycle's work, and a recorder needs no short bursts.
constexpr double kRealTimeWakeMs = 500;

int signalNumber(const std::string& name) {
  if (name == "TERM") return SIGTERM;
  if (name == "INT") return SIGINT;
  if (name == "HUP") return SIGHUP;
  throw ScenarioError("unknown signal \"" + name + "\" (TERM, INT, HUP)");
}

}  // namespace

std::shared_ptr<SimMachine> SimMachine::load(const json& scenario, const std::string& baseDir) {
  if (!scenario.is_object()) throw ScenarioError("a scenario is a JSON object");
  std::shared_ptr<SimMachine> machine(new SimMachine);
  machine->baseDir_ = baseDir;
  machine->queue_ = dispatch::makeSerialQueue("sim.timeline");
  const json machineSpec = scenario.value("machine", json::object());
  machine->buildMachine(machineSpec);
  machine->buildProcesses(machineSpec);
  machine->buildMeetingApp(machineSpec);
  machine->buildPermissions(scenario.value("permissions", json::object()));
  machine->buildTimeline(list(scenario, "timeline"));
  return machine;
}

SimDevice SimMachine::device(const json& spec) {
  const std::string key = text(spec, "id");
  if (key.empty()) throw ScenarioError("every device needs an \"id\"");
  if (deviceIDs_.count(key)) throw ScenarioError("two devices with the id \"" + key + "\"");
  SimDevice d;
  d.id = nextDeviceID_++;
  deviceIDs_[key] = d.id;
  d.uid = text(spec, "uid", "SimDevice-" + key);
  d.name = text(spec, "name", key);
  const std::string transport = text(spec, "transport", "virtual");
  if (!transports().count(transport)) {
    throw ScenarioError("device \"" + key + "\": unknown transport \"" + transport + "\"");
  }
  d.transport = transports().at(transport);
  d.nominalRate = number(spec, "rateHz", 48000);
  if (const auto in = number(spec, "inputChannels", 0); in > 0)
    d.inputStreams = {std::uint32_t(in)};
  if (const auto out = number(spec, "outputChannels", 0); out > 0) {
    d.outputStreams = {std::uint32_t(out)};
  }
  d.bufferFrames = static_cast<std::uint32_t>(number(spec, "bufferFrames", 512));
  if (spec.contains("audio")) d.signal = makeSignal(spec["audio"], d.nominalRate, baseDir_);
  return d;
}

namespace {

// "osVersion": "14.5" or "15.1.2"; without it the machine answers no
// version, as a system that is not macOS does.
void installHostInfo(const json& machine) {
  std::optional<platform::OperatingSystemVersion> answer;
  if (machine.contains("osVersion")) {
    platform::OperatingSystemVersion version;
    const std::string text =
        machine["osVersion"].is_string() ? machine["osVersion"].get<std::string>() : "";
    if (std::sscanf(text.c_str(), "%d.%d.%d", &version.major, &version.minor, &version.patch) < 2) {
      throw ScenarioError("\"osVersion\" is a version such as \"14.5\"");
    }
    answer = version;
  }
  auto host = std::make_shared<platform::sim::SimHostInfo>();
  host->setOperatingSystemVersion(answer);
  platform::installHostInfo(host);
}

}  // namespace

void SimMachine::buildMachine(const json& machine) {
  installHostInfo(machine);
  hal_ = std::make_shared<platform::sim::SimHal>();
  tapRate_ = number(machine, "tapRateHz", 48000);
  const double wakeMs = number(machine, "realTimeWakeMs", kRealTimeWakeMs);
  if (!(wakeMs >= 0) || wakeMs > 1000) {
    throw ScenarioError("\"realTimeWakeMs\" is a number of milliseconds from 0 to 1000");
  }
  realTimeWake_ = std::chrono::duration_cast<dispatch::Duration>(
      std::chrono::duration<double, std::milli>(wakeMs));
  hal_->setTapFormat(platform::floatPCMFormat(tapRate_, 2));
  for (const json& spec : list(machine, "devices")) hal_->addDevice(device(spec));
  if (machine.contains("defaultInput"))
    hal_->setDefaultInputDevice(deviceID(machine, "defaultInput"));
  if (machine.contains("defaultOutput")) {
    hal_->setDefaultOutputDevice(deviceID(machine, "defaultOutput"));
  }
  if (machine.contains("systemAudio")) {
    hal_->setSystemSignal(makeSignal(machine["systemAudio"], tapRate_, baseDir_));
  }
  platform::installHal(hal_);
}

void SimMachine::buildProcesses(const json& machine) {
  auto table = std::make_shared<platform::sim::SimProcessTable>();
  auto workspace = std::make_shared<platform::sim::SimWorkspace>();
  table->addProcess(::getpid(), {1, "ostrel-audio-helper-sim", std::nullopt});
  for (const json& spec : list(machine, "processes")) {
    const auto pid = static_cast<pid_t>(number(spec, "pid", 0));
    if (pid <= 0) throw ScenarioError("every process needs a positive \"pid\"");
    const std::string name = text(spec, "name", "process-" + std::to_string(pid));
    platform::sim::SimProcess process;
    process.id = nextDeviceID_++;
    process.pid = pid;
    if (spec.contains("bundleID")) process.bundleID = text(spec, "bundleID");
    process.runningOutput = spec.value("playsAudio", false);
    process.runningInput = spec.value("recordsAudio", false);
    if (process.runningOutput) {
      process.output = makeSignal(spec.value("audio", json{{"kind", "noise"}}), tapRate_, baseDir_);
    }
    processIDs_[pid] = process.id;
    hal_->addProcess(process);
    table->addProcess(pid, {1, name, "/Applications/" + name + ".app/Contents/MacOS/" + name});
    workspace->addApplication({pid, process.bundleID, name, std::nullopt});
  }
  platform::installProcessTable(table);
  platform::installWorkspace(workspace);
}

// The meeting application's menu bar, as its mute detection reads it: a
// "Meeting" menu whose item toggles the microphone (identifier
// "onMuteAudio:"), titled by the mute state in the menu's language.
void SimMachine::buildMeetingApp(const json& machine) {
  accessibility_ = std::make_shared<platform::sim::SimAccessibility>();
  accessibility_->setTrusted(machine.value("accessibilityTrusted", true));
  platform::installAccessibility(accessibility_);
  if (!machine.contains("meetingApp")) return;
  const json& app = machine["meetingApp"];
  const auto pid = static_cast<pid_t>(number(app, "pid", 0));
  if (!processIDs_.count(pid)) {
    throw ScenarioError("\"meetingApp\" must name the \"pid\" of one of the \"processes\"");
  }
  russianMenu_ = text(app, "menuLanguage", "en") == "ru";
  muteItem_ = platform::sim::SimAXNode::make()
                  ->role("AXMenuItem")
                  ->set("AXIdentifier", std::string("onMuteAudio:"));
  auto menu = platform::sim::ax::element("AXMenu")->children({muteItem_});
  auto meeting = platform::sim::ax::element("AXMenuBarItem")->title("Meeting")->children({menu});
  auto menuBar = platform::sim::ax::element("AXMenuBar")->children({meeting});
  accessibility_->setApplication(pid, platform::sim::ax::application()->set("AXMenuBar", menuBar));
  setMuted(app.value("muted", false));
}

void SimMachine::setMuted(bool muted) {
  if (!muteItem_) return;
  const char* title = russianMenu_ ? (muted ? "Включить звук" : "Выключить звук")
                                   : (muted ? "Unmute Audio" : "Mute Audio");
  muteItem_->title(title);
}

// The microphone permission and how its prompt is answered:
//   {"microphone": "notDetermined", "answer": "yes"|"no"|"never", "answerAfterMs": 1500}
void SimMachine::buildPermissions(const json& permissions) {
  using platform::AuthorizationStatus;
  using Answer = platform::sim::SimCaptureAuthorization::Answer;
  static const std::map<std::string, AuthorizationStatus> statuses = {
      {"notDetermined", AuthorizationStatus::notDetermined},
      {"restricted", AuthorizationStatus::restricted},
      {"denied", AuthorizationStatus::denied},
      {"authorized", AuthorizationStatus::authorized}};
  static const std::map<std::string, Answer> answers = {
      {"yes", Answer::yes}, {"no", Answer::no}, {"never", Answer::never}};
  const std::string status = text(permissions, "microphone", "authorized");
  const std::string answer = text(permissions, "answer", "yes");
  if (!statuses.count(status))
    throw ScenarioError("unknown microphone permission \"" + status + "\"");
  if (!answers.count(answer)) throw ScenarioError("unknown permission answer \"" + answer + "\"");
  authorization_ = std::make_shared<platform::sim::SimCaptureAuthorization>();
  authorization_->setStatus(statuses.at(status));
  authorization_->answerRequests(
      answers.at(answer), std::chrono::milliseconds(
                              static_cast<std::int64_t>(number(permissions, "answerAfterMs", 0))));
  platform::installCaptureAuthorization(authorization_);
  engines_ = std::make_shared<platform::sim::SimAudioEngineFactory>(hal_);
  platform::installAudioEngineFactory(engines_);
  platform::installNotificationCenter(std::make_shared<platform::InProcessNotificationCenter>());
}

void SimMachine::buildTimeline(const json& timeline) {
  for (const json& event : timeline) {
    if (!event.is_object() || !event.contains("atMs") || !event["atMs"].is_number()) {
      throw ScenarioError("every timeline event needs a number \"atMs\"");
    }
    const auto at = std::chrono::duration_cast<dispatch::Duration>(
        std::chrono::duration<double, std::milli>(event["atMs"].get<double>()));
    if (text(event, "do") == "core-audio-hangs") {
      addHang(at, event);
    } else {
      timeline_.push_back({at, action(event)});
    }
  }
}

AudioObjectID SimMachine::deviceID(const json& event, const char* key) const {
  const std::string name = text(event, key);
  auto found = deviceIDs_.find(name);
  if (found != deviceIDs_.end()) return found->second;
  if (name.empty()) return 0;  // no device
  throw ScenarioError(std::string("\"") + key + "\": no device with the id \"" + name + "\"");
}

std::function<void()> SimMachine::deviceAction(const std::string& what, const json& event) {
  auto hal = hal_;
  if (what == "add-device") {
    const SimDevice d = device(event.value("device", json::object()));
    return [hal, d] { hal->addDevice(d); };
  }
  const AudioObjectID id = deviceID(event);
  if (what == "default-input") return [hal, id] { hal->setDefaultInputDevice(id); };
  if (what == "default-output") return [hal, id] { hal->setDefaultOutputDevice(id); };
  if (what == "remove-device") return [hal, id] { hal->removeDevice(id); };
  if (what == "overload") return [hal, id] { hal->reportOverload(id); };
  if (what == "device-rate") {
    const double rate = number(event, "rateHz", 48000);
    return [hal, id, rate] { hal->setNominalRate(id, rate); };
  }
  return {};
}

// A process starts or stops playing: {"do": "process-audio", "pid": 4100, "playing": false}
std::function<void()> SimMachine::processAction(const json& event) {
  const auto pid = static_cast<pid_t>(number(event, "pid", 0));
  if (!processIDs_.count(pid)) throw ScenarioError("\"process-audio\": unknown \"pid\"");
  const AudioObjectID id = processIDs_.at(pid);
  const bool playing = event.value("playing", true);
  const platform::sim::Signal sound =
      playing ? makeSignal(event.value("audio", json{{"kind", "noise"}}), tapRate_, baseDir_)
              : platform::sim::Signal{};
  auto hal = hal_;
  return [hal, id, playing, sound] {
    hal->setProcessOutput(id, sound);
    hal->setProcessRunning(id, false, playing);
  };
}

namespace {

platform::sim::HalCall halCall(const std::string& name) {
  using platform::sim::HalCall;
  for (HalCall call :
       {HalCall::createProcessTap, HalCall::createAggregateDevice, HalCall::createIOProcID,
        HalCall::deviceStart, HalCall::deviceStop, HalCall::destroyIOProcID,
        HalCall::destroyAggregateDevice, HalCall::destroyProcessTap}) {
    if (name == platform::sim::halCallName(call)) return call;
  }
  throw ScenarioError("unknown Core Audio call \"" + name + "\"");
}

// A status given as a number or as four characters ("nope", "!obj").
platform::OSStatus status(const json& event) {
  if (event.contains("status") && event["status"].is_number_integer()) {
    return event["status"].get<platform::OSStatus>();
  }
  const std::string code = text(event, "status", "nope");
  if (code.size() != 4) throw ScenarioError("a \"status\" is a number or four characters");
  std::uint32_t value = 0;
  for (unsigned char ch : code) value = (value << 8) | ch;
  return static_cast<platform::OSStatus>(value);
}

// How the next `count` engines behave:
//   {"do": "engine-start", "outcome": "fails"|"throws"|"hangs"|"silent"|"slow"|
//    "format-changes", "count": 2, "takesMs": 3000}
platform::sim::EngineScript engineScript(const std::string& outcome, const json& event) {
  using platform::sim::EngineCall;
  platform::sim::EngineScript script;
  if (outcome == "fails") {
    script.startError = platform::PlatformError{
        "com.apple.coreaudio.avfaudio", -10868, "The operation couldn’t be completed.", {}};
  } else if (outcome == "throws") {
    script.raises = {
        {EngineCall::start,
         platform::PlatformException(
             "com.apple.coreaudio.avfaudio",
             "required condition is false: IsFormatSampleRateAndChannelCountValid(format)")}};
  } else if (outcome == "hangs") {
    // Never released: the start stays inside the platform for good.
    script.hangs = {{EngineCall::start, std::make_shared<dispatch::Latch>()}};
  } else if (outcome == "silent") {
    script.delivers = false;
  } else if (outcome == "slow") {
    script.takes[EngineCall::start] = std::chrono::duration_cast<dispatch::Duration>(
        std::chrono::duration<double, std::milli>(number(event, "takesMs", 3000)));
  } else if (outcome == "format-changes") {
    // The device changed between the first look at the input and the next.
    script.formatAfterFirstRead =
        platform::AudioFormat{platform::CommonFormat::float32, 16000, 1, false};
  } else if (outcome != "starts") {
    throw ScenarioError("unknown engine-start outcome \"" + outcome +
                        "\" (starts, fails, throws, hangs, silent, slow, format-changes)");
  }
  return script;
}

}  // namespace

// The sources' faults: engine starts, stalls of the microphone or the tap,
// Core Audio calls of the tap stack that fail or hang.
std::function<void()> SimMachine::sourceAction(const std::string& what, const json& event) {
  auto engines = engines_;
  auto hal = hal_;
  if (what == "engine-start") {
    const auto script = engineScript(text(event, "outcome", "fails"), event);
    const int count = static_cast<int>(number(event, "count", 1));
    return [engines, script, count] {
      for (int i = 0; i < count; ++i) engines->queueScript(script);
    };
  }
  if (what == "engine-config-change") {
    // The platform's notice for the engine made last.
    return [engines] {
      const auto made = engines->engines();
      if (!made.empty()) engines->postConfigurationChange(made.back().number);
    };
  }
  if (what == "mic-stall") return [engines] { engines->stopDelivering(); };
  if (what == "mic-resume") return [engines] { engines->resumeDelivering(); };
  if (what == "tap-stall") return [hal] { hal->stopDelivering(); };
  if (what == "tap-resume") return [hal] { hal->resumeDelivering(); };
  if (what == "core-audio-fails") {
    const auto call = halCall(text(event, "call"));
    const auto code = status(event);
    const int times = static_cast<int>(number(event, "times", 1));
    return [hal, call, code, times] { hal->failCall(call, code, times); };
  }
  return {};
}

// A Core Audio call that hangs from `at` on: for good, or for `forMs`, after
// which the calls waiting in it return and later ones go through.
void SimMachine::addHang(dispatch::Duration at, const json& event) {
  const auto call = halCall(text(event, "call"));
  auto hal = hal_;
  auto gate = std::make_shared<dispatch::Latch>();
  timeline_.push_back({at, [hal, call, gate] { hal->gateCall(call, gate); }});
  if (!event.contains("forMs")) return;
  const auto ends = at + std::chrono::duration_cast<dispatch::Duration>(
                             std::chrono::duration<double, std::milli>(number(event, "forMs", 0)));
  timeline_.push_back({ends, [hal, call, gate] {
                         hal->ungateCall(call);
                         gate->release();
                       }});
}

std::function<void()> SimMachine::action(const json& event) {
  const std::string what = text(event, "do");
  if (auto a = deviceAction(what, event)) return a;
  if (auto a = sourceAction(what, event)) return a;
  if (what == "process-audio") return processAction(event);
  if (auto a = readerAction(what)) return a;
  if (what == "mute") {
    const bool muted = event.value("muted", true);
    return [this, muted] { setMuted(muted); };
  }
  // Standard input's end and a signal are taken at the instant they happen:
  // the runtime is told of them.
  if (what == "stdin-close") {
    if (!stdinGate_) stdinGate_ = StdinGate::install();
    auto gate = stdinGate_;
    return [gate] {
      gate->close();
      dispatch::noteSourceEvent();
    };
  }
  if (what == "signal") {
    const int signo = signalNumber(text(event, "signal", "TERM"));
    return [signo] {
      ::kill(::getpid(), signo);
      dispatch::noteSourceEvent();
    };
  }
  throw ScenarioError("unknown timeline event \"" + what + "\"");
}

namespace {

// The reader at the other end of `fd` goes away: the descriptor becomes the
// write end of a pipe whose read end is closed, so every later write fails
// as it does when the desktop application closes its end.
void readerGoesAway(int fd) {
  int ends[2];
  if (::pipe(ends) != 0) return;
  ::dup2(ends[1], fd);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace

std::function<void()> SimMachine::readerAction(const std::string& what) {
  if (what == "frame-reader-closes") return [] { readerGoesAway(1); };
  if (what == "events-reader-closes") return [] { readerGoesAway(3); };
  return {};
}

void SimMachine::useRealClock() {
  hal_->setWakeInterval(realTimeWake_);
  engines_->setWakeInterval(realTimeWake_);
}

void SimMachine::start() {
  startedAt_ = dispatch::now();
  for (const TimedAction& t : timeline_) {
    if (t.at <= dispatch::Duration::zero()) {
      t.action();
    } else {
      queue_->asyncAfter(t.at, t.action);
    }
  }
}

json defaultScenario() {
  return json::parse(R"({
    "machine": {
      "devices": [
        {"id": "mic", "name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice",
         "transport": "builtIn", "rateHz": 44100, "inputChannels": 1, "bufferFrames": 4096,
         "audio": {"kind": "tone", "hz": 440, "amplitude": 0.3, "onMs": 400, "offMs": 200}},
        {"id": "speakers", "name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice",
         "transport": "builtIn", "rateHz": 48000, "outputChannels": 2, "bufferFrames": 512}
      ],
      "defaultInput": "mic",
      "defaultOutput": "speakers",
      "systemAudio": {"kind": "tone", "hz": 660, "amplitude": 0.2, "onMs": 250, "offMs": 750},
      "processes": [
        {"pid": 4100, "name": "zoom.us", "bundleID": "us.zoom.xos", "playsAudio": true,
         "audio": {"kind": "noise", "amplitude": 0.02}}
      ],
      "meetingApp": {"pid": 4100, "muted": false}
    }
  })");
}

}  // namespace scenario
