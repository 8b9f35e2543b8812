#include "audio-helper/tools/fault-sim/scenario_draw.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

namespace fault_sim {

namespace {

using nlohmann::json;
using Random = std::mt19937_64;

int uniform(Random& rng, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng);
}

bool chance(Random& rng, double p) { return std::bernoulli_distribution(p)(rng); }

template <typename T>
const T& pick(Random& rng, const std::vector<T>& from) {
  return from[std::size_t(uniform(rng, 0, int(from.size()) - 1))];
}

// Steady tones (no pauses), so that a track that is live always carries
// sound and inserted zeros stand out.
json tone(double hz, double amplitude) {
  return {{"kind", "tone"}, {"hz", hz}, {"amplitude", amplitude}};
}

json microphone(Random& rng) {
  return {{"id", "mic"},
          {"name", "MacBook Pro Microphone"},
          {"uid", "BuiltInMicrophoneDevice"},
          {"transport", "builtIn"},
          {"rateHz", pick<double>(rng, {44100, 48000})},
          {"inputChannels", 1},
          {"bufferFrames", pick<int>(rng, {4096, 1024, 512})},
          {"audio", tone(440, 0.3)}};
}

json headset(const std::string& id) {
  return {{"id", id},
          {"name", "USB Headset"},
          {"uid", "USBHeadsetDevice"},
          {"transport", "usb"},
          {"rateHz", 48000},
          {"inputChannels", 1},
          {"outputChannels", 2},
          {"bufferFrames", 480},
          {"audio", tone(330, 0.25)}};
}

json machine(Random& rng, bool withHeadset) {
  json devices = json::array({microphone(rng),
                              {{"id", "speakers"},
                               {"name", "MacBook Pro Speakers"},
                               {"uid", "BuiltInSpeakerDevice"},
                               {"transport", "builtIn"},
                               {"rateHz", 48000},
                               {"outputChannels", 2}}});
  if (withHeadset) devices.push_back(headset("headset"));
  return {{"osVersion", pick<std::string>(rng, {"13.6", "14.1", "14.2", "14.4", "15.1", "15.1"})},
          {"devices", devices},
          {"defaultInput", chance(rng, 0.05) ? "" : (withHeadset ? "headset" : "mic")},
          {"defaultOutput", "speakers"},
          {"systemAudio", tone(660, 0.2)},
          {"processes",
           {{{"pid", 4100},
             {"name", "zoom.us"},
             {"bundleID", "us.zoom.xos"},
             {"playsAudio", true},
             {"audio", {{"kind", "noise"}, {"amplitude", 0.02}}}},
            {{"pid", 4200}, {"name", "Music"}, {"bundleID", "com.apple.Music"}}}},
          {"meetingApp", {{"pid", 4100}, {"muted", chance(rng, 0.1)}}}};
}

json permissions(Random& rng) {
  const int draw = uniform(rng, 0, 9);
  if (draw < 6) return {{"microphone", "authorized"}};
  if (draw == 6) return {{"microphone", pick<std::string>(rng, {"denied", "restricted"})}};
  return {{"microphone", "notDetermined"},
          {"answer", pick<std::string>(rng, {"yes", "yes", "no", "never"})},
          {"answerAfterMs", pick<int>(rng, {0, 300, 2500, 9000})}};
}

std::vector<std::string> arguments(Random& rng) {
  std::vector<std::string> words;
  const int tracks = uniform(rng, 0, 9);
  if (tracks == 8) words = {"--tracks", "mic"};
  if (tracks == 9) words = {"--tracks", "system"};
  if (chance(rng, 0.3)) words.push_back("--pause-mic-when-muted");
  if (chance(rng, 0.2)) {
    words.push_back("--rate");
    words.push_back("16000");
  }
  return words;
}

// The timeline is drawn in time order, keeping track of which devices are
// present so that every event names something that exists.
class TimelineDraw {
 public:
  TimelineDraw(Random& rng, bool withHeadset) : rng_(rng) {
    present_ = {"mic", "speakers"};
    if (withHeadset) present_.insert("headset");
  }

  json fault(double atMs);
  json stop(double atMs);
  json earlyStop(double lengthMs);
  json supersededStart(double atMs);

  // Events drawn to follow an earlier one, at their own times.
  std::vector<json> takeLater() { return std::move(later_); }

 private:
  json deviceFault(double atMs);
  json sourceFault(double atMs);
  json coreAudioFault(double atMs);
  void slowStart(json& event);

  Random& rng_;
  std::vector<json> later_;
  std::set<std::string> present_;
  int headsets_ = 0;
};

json TimelineDraw::stop(double atMs) {
  const int kind = uniform(rng_, 0, 3);
  if (kind == 0) return {{"atMs", atMs}, {"do", "stdin-close"}};
  return {{"atMs", atMs},
          {"do", "signal"},
          {"signal", pick<std::string>(rng_, {"TERM", "INT", "HUP"})}};
}

json TimelineDraw::deviceFault(double atMs) {
  const int kind = uniform(rng_, 0, 5);
  std::vector<std::string> inputs;
  for (const auto& d : present_)
    if (d != "speakers") inputs.push_back(d);
  if (kind == 0 && !present_.count("headset") && headsets_ < 3) {
    // A headset is plugged in (again); its id is new, its identity the same.
    const std::string id = "headset-" + std::to_string(++headsets_);
    present_.insert(id);
    return {{"atMs", atMs}, {"do", "add-device"}, {"device", headset(id)}};
  }
  if (kind == 1 && inputs.size() > 1) {
    const std::string gone = pick(rng_, inputs);
    present_.erase(gone);
    return {{"atMs", atMs}, {"do", "remove-device"}, {"device", gone}};
  }
  if (kind == 2) return {{"atMs", atMs}, {"do", "default-input"}, {"device", ""}};
  if (kind == 3) return {{"atMs", atMs}, {"do", "default-output"}, {"device", "speakers"}};
  if (kind == 4) {
    return {{"atMs", atMs},
            {"do", "device-rate"},
            {"device", pick(rng_, inputs.empty() ? std::vector<std::string>{"speakers"} : inputs)},
            {"rateHz", pick<double>(rng_, {44100, 48000, 96000})}};
  }
  if (inputs.empty()) return {{"atMs", atMs}, {"do", "overload"}, {"device", "speakers"}};
  return {{"atMs", atMs}, {"do", "default-input"}, {"device", pick(rng_, inputs)}};
}

json TimelineDraw::coreAudioFault(double atMs) {
  const std::string call = pick<std::string>(
      rng_, {"createProcessTap", "createAggregateDevice", "createIOProcID", "deviceStart",
             "deviceStop", "destroyIOProcID", "destroyAggregateDevice", "destroyProcessTap"});
  if (chance(rng_, 0.04)) return {{"atMs", atMs}, {"do", "core-audio-hangs"}, {"call", call}};
  // A hang that ends: what was built meanwhile must go once it returns.
  if (chance(rng_, 0.1)) {
    return {{"atMs", atMs},
            {"do", "core-audio-hangs"},
            {"call", call},
            {"forMs", pick<int>(rng_, {2000, 10000, 40000, 100000})}};
  }
  return {{"atMs", atMs},
          {"do", "core-audio-fails"},
          {"call", call},
          {"status", pick<std::string>(rng_, {"nope", "!obj", "who?"})},
          {"times", uniform(rng_, 1, 3)}};
}

json TimelineDraw::sourceFault(double atMs) {
  const int kind = uniform(rng_, 0, 7);
  if (kind <= 2) {
    json event = {{"atMs", atMs},
                  {"do", "engine-start"},
                  {"outcome", pick<std::string>(rng_, {"fails", "throws", "hangs", "silent", "slow",
                                                       "format-changes"})},
                  {"count", uniform(rng_, 1, 3)}};
    if (event["outcome"] == "slow") slowStart(event);
    return event;
  }
  if (kind == 3) return {{"atMs", atMs}, {"do", "engine-config-change"}};
  if (kind == 4)
    return {{"atMs", atMs}, {"do", pick<std::string>(rng_, {"mic-stall", "mic-resume"})}};
  if (kind == 5)
    return {{"atMs", atMs}, {"do", pick<std::string>(rng_, {"tap-stall", "tap-resume"})}};
  return coreAudioFault(atMs);
}

// A slow start may outlast the wedge time, be given up for a fresh attempt
// and still succeed later, after its replacement was taken: the late result
// must be recognised as superseded. Often the engine's configuration changes
// soon after, so that the slow engine is made at once.
void TimelineDraw::slowStart(json& event) {
  event["takesMs"] = pick<int>(rng_, {400, 3000, 9000, 15000, 22000, 40000});
  if (chance(rng_, 0.6)) {
    const double atMs = event["atMs"].get<double>() + uniform(rng_, 20, 2000);
    later_.push_back({{"atMs", atMs}, {"do", "engine-config-change"}});
  }
}

// An engine start that outlasts the wedge time and the watchdog's fresh
// attempt after it (13 s), yet succeeds before long: made at once by a
// configuration change, it comes back after its replacement was taken.
json TimelineDraw::supersededStart(double atMs) {
  later_.push_back({{"atMs", atMs + uniform(rng_, 20, 1500)}, {"do", "engine-config-change"}});
  return {{"atMs", atMs},
          {"do", "engine-start"},
          {"outcome", "slow"},
          {"count", 1},
          {"takesMs", uniform(rng_, 14000, 24000)}};
}

json TimelineDraw::fault(double atMs) {
  if (chance(rng_, 0.08)) return supersededStart(atMs);
  const int family = uniform(rng_, 0, 99);
  if (family < 30) return deviceFault(atMs);
  if (family < 80) return sourceFault(atMs);
  if (family < 88) {
    return {{"atMs", atMs},
            {"do", "process-audio"},
            {"pid", 4200},
            {"playing", chance(rng_, 0.5)},
            {"audio", {{"kind", "noise"}, {"amplitude", 0.05}}}};
  }
  if (family < 98) return {{"atMs", atMs}, {"do", "mute"}, {"muted", chance(rng_, 0.5)}};
  return {{"atMs", atMs}, {"do", "events-reader-closes"}};
}

// One run in four is stopped early, at a random moment, by any of the
// triggers (the frame reader going away among them), however long it is.
json TimelineDraw::earlyStop(double lengthMs) {
  const double atMs = std::floor(std::uniform_real_distribution<double>(0, lengthMs)(rng_)) + 0.625;
  if (chance(rng_, 0.25)) return {{"atMs", atMs}, {"do", "frame-reader-closes"}};
  return stop(atMs);
}

// One run in three has a frame reader that pauses for a real-time while
// and then drains slowly, often around the stop. Virtual time holds while
// the helper is blocked on the full pipe, so the pause is drawn at a point
// of the frame stream (its virtual time) and lasts in real time.
json readerPauses(Random& rng, double stopAtMs) {
  json pauses = json::array();
  if (!chance(rng, 0.3)) return pauses;
  const int count = uniform(rng, 1, 2);
  for (int i = 0; i < count; ++i) {
    const double from = chance(rng, 0.5) ? std::max(0.0, stopAtMs - 3000) : 0;
    pauses.push_back(
        {{"atMs", std::floor(std::uniform_real_distribution<double>(from, stopAtMs + 500)(rng))},
         {"pauseMs", pick<int>(rng, {20, 150, 600, 1500})},
         {"slowReads", pick<int>(rng, {0, 50, 300})}});
  }
  return pauses;
}

// One run in four has a reader that leaves the frames unread for a stretch
// of the helper's own clock (0.1 to 90 s, so beyond the spool's minute at
// times), then reads on, at times in small reads with gaps; one in twenty
// of those stops reading for good. Drawn from a generator of their own, so
// that every other draw of a seed stays what it was.
json helperPauses(std::uint64_t seed, double stopAtMs) {
  Random rng(seed ^ 0x5eedf00dULL);
  json pauses = json::array();
  if (!chance(rng, 0.25)) return pauses;
  const double atMs = std::floor(std::uniform_real_distribution<double>(0, stopAtMs)(rng));
  json pause = {{"atMs", atMs},
                {"helperPauseMs", pick<int>(rng, {100, 2000, 10000, 30000, 55000, 70000, 90000})},
                {"slowReads", pick<int>(rng, {0, 50, 300})}};
  if (chance(rng, 0.05)) pause["forGood"] = true;
  pauses.push_back(pause);
  return pauses;
}

}  // namespace

json drawScenario(std::uint64_t seed, double minutes) {
  Random rng(seed);
  const bool withHeadset = chance(rng, 0.25);
  json scenario = {{"description", "fault simulator, seed " + std::to_string(seed)},
                   {"machine", machine(rng, withHeadset)},
                   {"permissions", permissions(rng)}};
  const std::vector<std::string> words = arguments(rng);
  const double lengthMs = minutes * 60000;
  // Several faults a minute; more of them close to the start, where the
  // sources are coming up.
  const int faults = uniform(rng, 1, 2 + int(std::ceil(minutes * 8)));
  std::vector<double> times;
  for (int i = 0; i < faults; ++i) {
    const double span = chance(rng, 0.4) ? std::min(lengthMs, 15000.0) : lengthMs;
    // Off the millisecond grid, so a fault never lands on the same instant
    // as a buffer or a timer of the helper.
    times.push_back(std::floor(std::uniform_real_distribution<double>(0, span)(rng)) + 0.375);
  }
  std::sort(times.begin(), times.end());
  TimelineDraw draw(rng, withHeadset);
  json timeline = json::array();
  for (double at : times) timeline.push_back(draw.fault(at));
  // One run in four has a late start early enough to come back in the run.
  if (chance(rng, 0.25)) {
    const double latest = std::max(1000.0, std::min(lengthMs - 25000, 60000.0));
    const double at = std::floor(std::uniform_real_distribution<double>(0, latest)(rng)) + 0.375;
    timeline.push_back(draw.supersededStart(at));
  }
  for (json& event : draw.takeLater()) {
    if (event["atMs"].get<double>() < lengthMs) timeline.push_back(std::move(event));
  }
  std::stable_sort(timeline.begin(), timeline.end(), [](const json& a, const json& b) {
    return a["atMs"].get<double>() < b["atMs"].get<double>();
  });
  double stopAtMs = lengthMs;
  if (chance(rng, 0.25)) {
    timeline.push_back(draw.earlyStop(lengthMs));
    stopAtMs = timeline.back()["atMs"].get<double>();
  }
  timeline.push_back(draw.stop(lengthMs + 0.375));
  scenario["timeline"] = timeline;
  scenario["faultSim"] = {{"seed", seed},
                          {"minutes", minutes},
                          {"arguments", words},
                          {"readerPauses", readerPauses(rng, stopAtMs)}};
  for (json& pause : helperPauses(seed, stopAtMs)) {
    scenario["faultSim"]["readerPauses"].push_back(std::move(pause));
  }
  return scenario;
}

std::vector<std::string> helperArguments(const json& scenario) {
  std::vector<std::string> words;
  if (scenario.contains("faultSim")) {
    for (const json& w : scenario["faultSim"].value("arguments", json::array()))
      words.push_back(w.get<std::string>());
  }
  return words;
}

}  // namespace fault_sim
