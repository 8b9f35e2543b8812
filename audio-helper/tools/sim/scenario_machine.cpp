/*
 * Builds a simulated machine from a JSON scenario and installs each simulated platform service as
 * it goes. load runs the builders in a fixed order: host info and the HAL with its devices, then
 * processes, the meeting application's accessibility tree, permissions with the engine factory,
 * and last the timeline, whose events capture hal_ and engines_ and look up deviceIDs_ and
 * processIDs_ filled before them. Every timeline event is validated and turned into a closure at
 * load time, so a bad scenario fails before anything runs. start then runs the closures due at
 * zero at once and schedules the others on a serial queue.
 */
#include "audio-helper/tools/sim/scenario_machine.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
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
  // Built once on first use; oneOf lists these words in the map's sorted order when a transport is
  // unknown.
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
  // Returned by reference to the function-local static, so each caller sees the same map.
  return words;
}

// What Core Audio devices offer: nominal rates, channels per stream,
// frames per I/O cycle. Beyond them a scenario would only make the
// simulated machine spin or exhaust memory.
constexpr NumberRange kRates{8000, 384000};
// These bounds are passed as the allowed range to ScenarioNode's number and whole readers for the
// matching keys.
constexpr std::int64_t kMostChannels = 64;
constexpr std::int64_t kFewestBufferFrames = 32;
constexpr std::int64_t kMostBufferFrames = 16384;
// Engine starts and Core Audio failures a single event may queue up.
constexpr std::int64_t kMostRepeats = 1000;
// The largest value a 32-bit signed pid can hold; pids are read as whole numbers up to it.
constexpr std::int64_t kHighestPid = 0x7fffffff;

// How often, in real time, a simulated device wakes to deliver the I/O
// cycles that fell due: every wake of a thread costs tens of microseconds of
// CPU, far more than a cycle's work, and a recorder needs no short bursts.
constexpr double kRealTimeWakeMs = 500;

int signalNumber(const ScenarioNode& event) {
  // With no "signal" key the event sends SIGTERM.
  const std::string name = event.text("signal", "TERM");
  if (name == "TERM") return SIGTERM;
  if (name == "INT") return SIGINT;
  if (name == "HUP") return SIGHUP;
  // fail throws, so an unknown name never yields a signal number.
  event.fail("signal", "\"" + name + "\" is no stop signal (TERM, INT, HUP)");
}

// One of `words` (a key of the map), or `fallback` when absent.
template <class T>
T oneOf(const ScenarioNode& node, const char* key, const std::string& fallback,
        const std::map<std::string, T>& words) {
  const std::string word = node.text(key, fallback);
  auto found = words.find(word);
  if (found != words.end()) return found->second;
  std::string known;
  // The error names every accepted word: menuLanguage "de" gives "\"de\" is not one of en, ru".
  for (const auto& [w, value] : words) known += (known.empty() ? "" : ", ") + w;
  // fail throws, so no T is returned past this point.
  node.fail(key, "\"" + word + "\" is not one of " + known);
}

}  // namespace

std::shared_ptr<SimMachine> SimMachine::load(const json& document, const std::string& baseDir) {
  // The root node has an empty path, so errors at the top name the key alone.
  const ScenarioNode scenario(document, "");
  if (!document.is_object()) scenario.fail(nullptr, "a scenario is a JSON object");
  std::shared_ptr<SimMachine> machine(new SimMachine);
  machine->baseDir_ = baseDir;
  // Every timeline action that is not due at zero runs on this one serial queue, in the order of
  // its due times.
  machine->queue_ = dispatch::makeSerialQueue("sim.timeline");
  const ScenarioNode machineSpec = scenario.object("machine");
  // Order matters: buildProcesses needs hal_, buildMeetingApp checks processIDs_, buildPermissions
  // creates engines_ from hal_, and buildTimeline captures hal_ and engines_ and resolves ids
  // against both maps.
  machine->buildMachine(machineSpec);
  machine->buildProcesses(machineSpec);
  machine->buildMeetingApp(machineSpec);
  machine->buildPermissions(scenario.object("permissions"));
  machine->buildTimeline(scenario.list("timeline"));
  return machine;
}

SimDevice SimMachine::device(const ScenarioNode& spec) {
  if (!spec.json().is_object()) spec.fail(nullptr, "a device is an object with an \"id\"");
  const std::string key = spec.requiredText("id");
  // Device ids must be unique across the machine and every "add-device" event, since each of them
  // passes through here.
  if (deviceIDs_.count(key)) spec.fail("id", "two devices with the id \"" + key + "\"");
  SimDevice d;
  // nextDeviceID_ also numbers processes, so device and process object ids never collide.
  d.id = nextDeviceID_++;
  deviceIDs_[key] = d.id;
  // Defaults: uid "SimDevice-<id>", name the id itself, transport "virtual", 48000 Hz.
  d.uid = spec.text("uid", "SimDevice-" + key);
  d.name = spec.text("name", key);
  d.transport = oneOf(spec, "transport", "virtual", transports());
  d.nominalRate = spec.number("rateHz", 48000, kRates);
  // A channel count of 0 leaves the stream list empty, giving a device with no input or no output.
  if (const auto in = spec.whole("inputChannels", 0, 0, kMostChannels); in > 0) {
    d.inputStreams = {std::uint32_t(in)};
  }
  if (const auto out = spec.whole("outputChannels", 0, 0, kMostChannels); out > 0) {
    d.outputStreams = {std::uint32_t(out)};
  }
  d.bufferFrames = static_cast<std::uint32_t>(
      spec.whole("bufferFrames", 512, kFewestBufferFrames, kMostBufferFrames));
  // The device's sound is made at its own nominal rate, unlike process and system sounds, which
  // use tapRate_.
  if (spec.has("audio")) d.signal = makeSignal(spec.member("audio"), d.nominalRate, baseDir_);
  return d;
}

namespace {

// "osVersion": "14.5" or "15.1.2"; without it the machine answers no
// version, as a system that is not macOS does.
void installHostInfo(const ScenarioNode& machine) {
  std::optional<platform::OperatingSystemVersion> answer;
  if (machine.has("osVersion")) {
    platform::OperatingSystemVersion version;
    const std::string text = machine.text("osVersion", "");
    // At least major and minor must parse: "14" is refused, while "14.5" and "15.1.2" pass.
    if (std::sscanf(text.c_str(), "%d.%d.%d", &version.major, &version.minor, &version.patch) < 2) {
      machine.fail("osVersion", "a version such as \"14.5\", not \"" + text + "\"");
    }
    answer = version;
  }
  auto host = std::make_shared<platform::sim::SimHostInfo>();
  // Without an "osVersion" key an empty optional is installed, and the machine reports no version.
  host->setOperatingSystemVersion(answer);
  platform::installHostInfo(host);
}

}  // namespace

void SimMachine::buildMachine(const ScenarioNode& machine) {
  installHostInfo(machine);
  hal_ = std::make_shared<platform::sim::SimHal>();
  // The tap rate is the rate of the tap format, the system sound and every process sound.
  tapRate_ = machine.number("tapRateHz", 48000, kRates);
  // A double of milliseconds from 0 to 1000, default 500, converted to the dispatch clock's
  // duration; useRealClock applies it.
  realTimeWake_ =
      std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double, std::milli>(
          machine.number("realTimeWakeMs", kRealTimeWakeMs, {0, 1000})));
  hal_->setTapFormat(platform::floatPCMFormat(tapRate_, 2));
  // Devices are added before the defaults are resolved, because deviceID looks names up in
  // deviceIDs_ filled by device().
  for (const ScenarioNode& spec : machine.list("devices")) hal_->addDevice(device(spec));
  if (machine.has("defaultInput")) hal_->setDefaultInputDevice(deviceID(machine, "defaultInput"));
  if (machine.has("defaultOutput")) {
    hal_->setDefaultOutputDevice(deviceID(machine, "defaultOutput"));
  }
  if (machine.has("systemAudio")) {
    hal_->setSystemSignal(makeSignal(machine.member("systemAudio"), tapRate_, baseDir_));
  }
  // Installed last, after every device and default is set on it.
  platform::installHal(hal_);
}

// A sound the scenario may leave out: noise, as a process that plays makes.
platform::sim::Signal SimMachine::soundOrNoise(const ScenarioNode& spec) const {
  // Built once; wrapping it in a node with the spec's path makes any error name the process or
  // event in question.
  static const json noise = {{"kind", "noise"}};
  return spec.has("audio") ? makeSignal(spec.member("audio"), tapRate_, baseDir_)
                           : makeSignal(ScenarioNode(noise, spec.path()), tapRate_, baseDir_);
}

void SimMachine::buildProcesses(const ScenarioNode& machine) {
  auto table = std::make_shared<platform::sim::SimProcessTable>();
  auto workspace = std::make_shared<platform::sim::SimWorkspace>();
  // The helper's own pid goes into the process table but not into the HAL or processIDs_, so
  // scenarios cannot refer to it.
  table->addProcess(::getpid(), {1, "ostrel-audio-helper-sim", std::nullopt});
  for (const ScenarioNode& spec : machine.list("processes")) {
    if (!spec.json().is_object()) spec.fail(nullptr, "a process is an object with a \"pid\"");
    // Checked apart from the range, because whole would otherwise take the default 0 for a missing
    // pid.
    if (!spec.has("pid")) spec.fail("pid", "required, a whole number from 1");
    const auto pid = static_cast<pid_t>(spec.whole("pid", 0, 1, kHighestPid));
    if (processIDs_.count(pid))
      spec.fail("pid", "two processes with the pid " + std::to_string(pid));
    const std::string name = spec.text("name", "process-" + std::to_string(pid));
    platform::sim::SimProcess process;
    // Takes the next id from the counter shared with devices.
    process.id = nextDeviceID_++;
    process.pid = pid;
    if (spec.has("bundleID")) process.bundleID = spec.text("bundleID", "");
    process.runningOutput = spec.flag("playsAudio", false);
    process.runningInput = spec.flag("recordsAudio", false);
    // Only a process that plays gets a sound, its own "audio" or noise by default.
    if (process.runningOutput) process.output = soundOrNoise(spec);
    processIDs_[pid] = process.id;
    hal_->addProcess(process);
    // Each process gets a fake executable path of the form
    // /Applications/<name>.app/Contents/MacOS/<name>.
    table->addProcess(pid, {1, name, "/Applications/" + name + ".app/Contents/MacOS/" + name});
    workspace->addApplication({pid, process.bundleID, name, std::nullopt});
  }
  platform::installProcessTable(table);
  platform::installWorkspace(workspace);
}

// The meeting application's menu bar, as its mute detection reads it: a
// "Meeting" menu whose item toggles the microphone (identifier
// "onMuteAudio:"), titled by the mute state in the menu's language.
void SimMachine::buildMeetingApp(const ScenarioNode& machine) {
  accessibility_ = std::make_shared<platform::sim::SimAccessibility>();
  // Trust defaults to true and accessibility is installed even without a meeting application.
  accessibility_->setTrusted(machine.flag("accessibilityTrusted", true));
  platform::installAccessibility(accessibility_);
  if (!machine.has("meetingApp")) return;
  const ScenarioNode app = machine.object("meetingApp");
  const auto pid = static_cast<pid_t>(app.whole("pid", 0, 0, kHighestPid));
  // The pid must name a process declared in machine.processes, which buildProcesses has already
  // recorded.
  if (!processIDs_.count(pid)) app.fail("pid", "the pid of one of machine.processes");
  russianMenu_ = oneOf<bool>(app, "menuLanguage", "en", {{"en", false}, {"ru", true}});
  muteItem_ = platform::sim::SimAXNode::make()
                  ->role("AXMenuItem")
                  ->set("AXIdentifier", std::string("onMuteAudio:"));
  auto menu = platform::sim::ax::element("AXMenu")->children({muteItem_});
  auto meeting = platform::sim::ax::element("AXMenuBarItem")->title("Meeting")->children({menu});
  auto menuBar = platform::sim::ax::element("AXMenuBar")->children({meeting});
  // The tree reads application, AXMenuBar, the "Meeting" AXMenuBarItem, AXMenu, then the mute
  // item, which is kept in muteItem_ so that setMuted can retitle it later.
  accessibility_->setApplication(pid, platform::sim::ax::application()->set("AXMenuBar", menuBar));
  // Sets the initial title; without this the item would have no title until the first "mute"
  // event.
  setMuted(app.flag("muted", false));
}

void SimMachine::setMuted(bool muted) {
  // A no-op when the scenario has no meeting application, since muteItem_ is then unset.
  if (!muteItem_) return;
  const char* title = russianMenu_ ? (muted ? "Включить звук" : "Выключить звук")
                                   : (muted ? "Unmute Audio" : "Mute Audio");
  // Only the title changes; the item's identifier stays "onMuteAudio:".
  muteItem_->title(title);
}

// The microphone permission and how its prompt is answered:
//   {"microphone": "notDetermined", "answer": "yes"|"no"|"never", "answerAfterMs": 1500}
void SimMachine::buildPermissions(const ScenarioNode& permissions) {
  using platform::AuthorizationStatus;
  using Answer = platform::sim::SimCaptureAuthorization::Answer;
  static const std::map<std::string, AuthorizationStatus> statuses = {
      {"notDetermined", AuthorizationStatus::notDetermined},
      {"restricted", AuthorizationStatus::restricted},
      {"denied", AuthorizationStatus::denied},
      {"authorized", AuthorizationStatus::authorized}};
  static const std::map<std::string, Answer> answers = {
      {"yes", Answer::yes}, {"no", Answer::no}, {"never", Answer::never}};
  authorization_ = std::make_shared<platform::sim::SimCaptureAuthorization>();
  // Defaults: microphone already authorized, prompts answered "yes" after 0 ms.
  authorization_->setStatus(oneOf(permissions, "microphone", "authorized", statuses));
  authorization_->answerRequests(oneOf(permissions, "answer", "yes", answers),
                                 permissions.millis("answerAfterMs", 0));
  platform::installCaptureAuthorization(authorization_);
  // The engine factory is made here, over the same HAL, and later captured by the engine timeline
  // events.
  engines_ = std::make_shared<platform::sim::SimAudioEngineFactory>(hal_);
  platform::installAudioEngineFactory(engines_);
  platform::installNotificationCenter(std::make_shared<platform::InProcessNotificationCenter>());
}

void SimMachine::buildTimeline(const std::vector<ScenarioNode>& timeline) {
  for (const ScenarioNode& event : timeline) {
    if (!event.json().is_object()) event.fail(nullptr, "an event is an object with \"atMs\"");
    // Required, because millis would otherwise take the default 0 and run the event at start.
    if (!event.has("atMs")) event.fail("atMs", "required, milliseconds from the start");
    // Entries keep the scenario's order; start schedules each by its own time, so timeline_ needs
    // no sorting.
    const dispatch::Duration at = event.millis("atMs", 0);
    if (event.text("do", "") == "core-audio-hangs") {
      // A hang adds one entry, or two when it has an end; any other event adds one.
      addHang(at, event);
    } else {
      timeline_.push_back({at, action(event)});
    }
  }
}

AudioObjectID SimMachine::deviceID(const ScenarioNode& event, const char* key) const {
  const std::string name = event.text(key, "");
  auto found = deviceIDs_.find(name);
  if (found != deviceIDs_.end()) return found->second;
  // An empty or absent name yields 0, meaning "no device", as in clearing a default.
  if (name.empty()) return 0;  // no device
  event.fail(key, "no device has the id \"" + name + "\"");
}

AudioObjectID SimMachine::requiredDeviceID(const ScenarioNode& event) const {
  // Rejects both an absent and an empty "device", which deviceID alone would turn into 0.
  if (event.text("device", "").empty()) event.fail("device", "required, the id of a device");
  return deviceID(event);
}

// Returns an empty function when `what` is no device event, so that action tries the next group.
std::function<void()> SimMachine::deviceAction(const std::string& what, const ScenarioNode& event) {
  auto hal = hal_;
  if (what == "add-device") {
    if (!event.has("device")) event.fail("device", "required, a device object");
    // The device is built and its id assigned at load time, so a duplicate id fails before the
    // machine starts.
    const SimDevice d = device(event.member("device"));
    return [hal, d] { hal->addDevice(d); };
  }
  if (what == "default-input" || what == "default-output") {
    const AudioObjectID id = deviceID(event);
    if (what == "default-input") return [hal, id] { hal->setDefaultInputDevice(id); };
    return [hal, id] { hal->setDefaultOutputDevice(id); };
  }
  if (what == "remove-device" || what == "overload") {
    const AudioObjectID id = requiredDeviceID(event);
    if (what == "remove-device") return [hal, id] { hal->removeDevice(id); };
    return [hal, id] { hal->reportOverload(id); };
  }
  if (what == "device-rate") {
    const AudioObjectID id = requiredDeviceID(event);
    if (!event.has("rateHz")) event.fail("rateHz", "required, the device's new rate");
    const double rate = event.number("rateHz", 48000, kRates);
    return [hal, id, rate] { hal->setNominalRate(id, rate); };
  }
  return {};
}

// A process starts or stops playing: {"do": "process-audio", "pid": 4100, "playing": false}
std::function<void()> SimMachine::processAction(const ScenarioNode& event) {
  // The pid must belong to a declared process; processIDs_ maps it to the HAL object id.
  const auto pid = static_cast<pid_t>(event.whole("pid", 0, 0, kHighestPid));
  if (!processIDs_.count(pid)) event.fail("pid", "the pid of one of machine.processes");
  const AudioObjectID id = processIDs_.at(pid);
  const bool playing = event.flag("playing", true);
  // Playing defaults to true; a process that stops gets an empty Signal in place of its sound.
  const platform::sim::Signal sound = playing ? soundOrNoise(event) : platform::sim::Signal{};
  auto hal = hal_;
  return [hal, id, playing, sound] {
    hal->setProcessOutput(id, sound);
    hal->setProcessRunning(id, false, playing);
  };
}

namespace {

platform::sim::HalCall halCall(const ScenarioNode& event) {
  using platform::sim::HalCall;
  // Rebuilt on each call from halCallName, so the accepted words always match the names the
  // simulated HAL uses.
  std::map<std::string, HalCall> calls;
  for (HalCall call :
       {HalCall::createProcessTap, HalCall::createAggregateDevice, HalCall::createIOProcID,
        HalCall::deviceStart, HalCall::deviceStop, HalCall::destroyIOProcID,
        HalCall::destroyAggregateDevice, HalCall::destroyProcessTap}) {
    calls[platform::sim::halCallName(call)] = call;
  }
  if (!event.has("call")) event.fail("call", "required, a Core Audio call");
  // With the key present, an empty default never applies, and an unknown name lists all eight
  // calls.
  return oneOf(event, "call", "", calls);
}

// A status given as a number or as four characters ("nope", "!obj").
platform::OSStatus status(const ScenarioNode& event) {
  // A JSON number is taken as is, within the range of OSStatus.
  if (event.has("status") && event.json()["status"].is_number()) {
    return static_cast<platform::OSStatus>(
        event.whole("status", 0, std::numeric_limits<platform::OSStatus>::min(),
                    std::numeric_limits<platform::OSStatus>::max()));
  }
  const std::string code = event.text("status", "nope");
  // Default "nope"; any other text must be exactly four bytes.
  if (code.size() != 4) event.fail("status", "a whole number or four characters");
  std::uint32_t value = 0;
  // Characters pack big-endian, first one highest: "!obj" gives 0x21 0x6F 0x62 0x6A, 0x216F626A.
  for (unsigned char ch : code) value = (value << 8) | ch;
  return static_cast<platform::OSStatus>(value);
}

// How the next `count` engines behave:
//   {"do": "engine-start", "outcome": "fails"|"throws"|"hangs"|"silent"|"slow"|
//    "format-changes", "count": 2, "takesMs": 3000}
platform::sim::EngineScript engineScript(const ScenarioNode& event) {
  // Default outcome "fails"; "starts" leaves the script at its defaults.
  const std::string outcome = event.text("outcome", "fails");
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
    // The start takes "takesMs", default 3000 ms.
    script.takes[EngineCall::start] = event.millis("takesMs", 3000);
  } else if (outcome == "format-changes") {
    // The device changed between the first look at the input and the next.
    script.formatAfterFirstRead =
        platform::AudioFormat{platform::CommonFormat::float32, 16000, 1, false};
  } else if (outcome != "starts") {
    event.fail("outcome", "\"" + outcome +
                              "\" is no outcome (starts, fails, throws, hangs, silent, slow, "
                              "format-changes)");
  }
  return script;
}

}  // namespace

// The sources' faults: engine starts, stalls of the microphone or the tap,
// Core Audio calls of the tap stack that fail or hang.
std::function<void()> SimMachine::sourceAction(const std::string& what, const ScenarioNode& event) {
  // Copies of the shared pointers are captured, so each closure keeps the factory and the HAL
  // alive without touching the machine.
  auto engines = engines_;
  auto hal = hal_;
  if (what == "engine-start") {
    const auto script = engineScript(event);
    // Between 1 and kMostRepeats copies of the same script are queued, one for each next engine.
    const auto count = event.whole("count", 1, 1, kMostRepeats);
    return [engines, script, count] {
      for (std::int64_t i = 0; i < count; ++i) engines->queueScript(script);
    };
  }
  if (what == "engine-config-change") {
    // The platform's notice for the engine made last.
    return [engines] {
      const auto made = engines->engines();
      // With no engine made yet, the event does nothing.
      if (!made.empty()) engines->postConfigurationChange(made.back().number);
    };
  }
  if (what == "mic-stall") return [engines] { engines->stopDelivering(); };
  if (what == "mic-host-time") {
    const bool valid = event.flag("valid", false);
    return [engines, valid] { engines->setHostTimeValid(valid); };
  }
  if (what == "mic-resume") return [engines] { engines->resumeDelivering(); };
  if (what == "tap-stall") return [hal] { hal->stopDelivering(); };
  if (what == "tap-resume") return [hal] { hal->resumeDelivering(); };
  if (what == "core-audio-fails") {
    const auto call = halCall(event);
    const auto code = status(event);
    // The failure repeats for the next 1 to kMostRepeats calls.
    const int times = static_cast<int>(event.whole("times", 1, 1, kMostRepeats));
    return [hal, call, code, times] { hal->failCall(call, code, times); };
  }
  return {};
}

// A Core Audio call that hangs from `at` on: for good, or for `forMs`, after
// which the calls waiting in it return and later ones go through.
void SimMachine::addHang(dispatch::Duration at, const ScenarioNode& event) {
  const auto call = halCall(event);
  auto hal = hal_;
  // One latch is shared by both entries: calls blocked on it stay blocked until the second entry
  // releases it.
  auto gate = std::make_shared<dispatch::Latch>();
  timeline_.push_back({at, [hal, call, gate] { hal->gateCall(call, gate); }});
  // Without "forMs" the call hangs for good, since nothing ever releases the gate.
  if (!event.has("forMs")) return;
  const auto ends = at + event.millis("forMs", 0);
  // The call is ungated before the latch is released, so calls that arrive afterwards go through,
  // and those already waiting return.
  timeline_.push_back({ends, [hal, call, gate] {
                         hal->ungateCall(call);
                         gate->release();
                       }});
}

std::function<void()> SimMachine::action(const ScenarioNode& event) {
  const std::string what = event.text("do", "");
  if (what.empty()) event.fail("do", "required, what happens");
  // Groups are tried in turn; each returns an empty function for words that are not its own.
  if (auto a = deviceAction(what, event)) return a;
  if (auto a = sourceAction(what, event)) return a;
  if (what == "process-audio") return processAction(event);
  if (auto a = readerAction(what)) return a;
  if (what == "mute") {
    const bool muted = event.flag("muted", true);
    // Captures the raw machine pointer, so the machine must outlive every scheduled action.
    return [this, muted] { setMuted(muted); };
  }
  // Standard input's end and a signal are taken at the instant they happen:
  // the runtime is told of them.
  if (what == "stdin-close") {
    // Installed at load time and at most once; every "stdin-close" event shares the same gate.
    if (!stdinGate_) stdinGate_ = StdinGate::install();
    auto gate = stdinGate_;
    return [gate] {
      gate->close();
      dispatch::noteSourceEvent();
    };
  }
  if (what == "signal") {
    const int signo = signalNumber(event);
    // The signal is sent to the helper's own process.
    return [signo] {
      ::kill(::getpid(), signo);
      dispatch::noteSourceEvent();
    };
  }
  // fail throws, so no event leaves without an action.
  event.fail("do", "\"" + what + "\" is no timeline event");
}

namespace {

// The reader at the other end of `fd` goes away: the descriptor becomes the
// write end of a pipe whose read end is closed, so every later write fails
// as it does when the desktop application closes its end.
void readerGoesAway(int fd) {
  int ends[2];
  // If the pipe cannot be made, the descriptor is left as it is.
  if (::pipe(ends) != 0) return;
  ::dup2(ends[1], fd);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace

std::function<void()> SimMachine::readerAction(const std::string& what) {
  // Descriptor 1 carries the frames and descriptor 3 the events; afterwards writes to them fail
  // with EPIPE, or raise SIGPIPE where that is not ignored.
  if (what == "frame-reader-closes") return [] { readerGoesAway(1); };
  if (what == "events-reader-closes") return [] { readerGoesAway(3); };
  return {};
}

void SimMachine::useRealClock() {
  // Both the HAL and the engines wake at this interval; called after load, since engines_ exists
  // only from then.
  hal_->setWakeInterval(realTimeWake_);
  engines_->setWakeInterval(realTimeWake_);
}

void SimMachine::start() {
  startedAt_ = dispatch::now();
  for (const TimedAction& t : timeline_) {
    // Actions due at zero run on the calling thread, in scenario order, before start returns; the
    // rest run later on the serial queue.
    if (t.at <= dispatch::Duration::zero()) {
      t.action();
    } else {
      queue_->asyncAfter(t.at, t.action);
    }
  }
}

json defaultScenario() {
  // A default machine: a 44.1 kHz mono microphone beeping 440 Hz in 4096-frame buffers, stereo
  // speakers, a system tone, and one process at pid 4100 that plays noise and serves as the
  // unmuted meeting application; it names no permissions and no timeline.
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
