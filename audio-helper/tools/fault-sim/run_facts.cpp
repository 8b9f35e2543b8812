/*
 * Turns a scenario into the RunFacts the invariant checks use to excuse or bound what they see:
 * the helper's arguments, the earliest stop and when it would be noticed, the injected faults and
 * whether the frame reader stalls. `runFacts` fills the facts in a fixed order. Arguments and
 * timeline come first, because `readinessDue` reads `wantsMic`, `coreAudioHangs`, `stopAtMs` and
 * `eventsClosedAtMs`, which those steps set.
 */
#include "audio-helper/tools/fault-sim/run_facts.h"

#include <algorithm>
#include <limits>
#include <string>

#include "audio-helper/tools/fault-sim/scenario_draw.h"

namespace fault_sim {

namespace {

using nlohmann::json;

void readArguments(const json& scenario, RunFacts& facts) {
  const auto words = helperArguments(scenario);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--pause-mic-when-muted") facts.followsMute = true;
    // Flags that take a value are read only when a word follows them, so a trailing "--rate" is
    // skipped.
    if (i + 1 == words.size()) continue;
    if (words[i] == "--rate") facts.rate = std::stod(words[i + 1]);
    if (words[i] == "--tracks") {
      // A substring match, so "mic,system" sets both.
      facts.wantsMic = words[i + 1].find("mic") != std::string::npos;
      facts.wantsSystem = words[i + 1].find("system") != std::string::npos;
    }
  }
}

void readTimeline(const json& scenario, RunFacts& facts) {
  double hangsEndMs = 0;
  for (const json& event : scenario.value("timeline", json::array())) {
    const std::string what = event.value("do", "");
    const double at = event.value("atMs", 0.0);
    const bool stops = what == "stdin-close" || what == "signal" || what == "frame-reader-closes";
    // The earliest stopping event wins whatever its place in the list: a signal at 5000 then
    // stdin-close at 3000 gives 3000.
    if (stops && (!facts.stopAtMs || at < *facts.stopAtMs)) {
      facts.stopAtMs = at;
      // The frame pipe is looked at once a second.
      facts.stopNoticedByMs = at + (what == "frame-reader-closes" ? 1000 : 0);
    }
    if (what == "events-reader-closes" && !facts.eventsClosedAtMs) facts.eventsClosedAtMs = at;
    if (what == "core-audio-hangs") {
      facts.coreAudioHangs = true;
      // A hang without "forMs" never ends, so it counts as still hung at any stop.
      hangsEndMs =
          std::max(hangsEndMs, event.contains("forMs") ? at + event.value("forMs", 0.0)
                                                       : std::numeric_limits<double>::infinity());
    }
    if (what == "mute" && event.value("muted", true)) facts.mutes = true;
    const std::string outcome = event.value("outcome", "");
    if (what == "engine-start" && (outcome == "hangs" || outcome == "slow")) {
      facts.slowOrHungEngines += event.value("count", 1);
    }
  }
  // A hang at 2000 for 500 ends at 2500, so a stop at 4000 gives false; with no stop, any hang
  // gives true.
  facts.coreAudioHungAtStop =
      facts.coreAudioHangs && (!facts.stopAtMs || hangsEndMs >= *facts.stopAtMs);
}

// The microphone settles within its 8-second deferral of the start, which
// begins when the permission is settled; system audio settles at once
// unless a Core Audio call never returns.
bool readinessDue(const json& scenario, const RunFacts& facts) {
  const json permissions = scenario.value("permissions", json::object());
  double settledByMs = 0;
  if (facts.wantsMic && permissions.value("microphone", "authorized") == "notDetermined") {
    if (permissions.value("answer", "yes") == "never") return false;
    settledByMs += permissions.value("answerAfterMs", 0.0);
  }
  // With an answer after 1500 ms, readiness is due only for a stop, and any events-reader close,
  // after 11500 ms.
  settledByMs += 10000;
  return !facts.coreAudioHangs && facts.stopAtMs && *facts.stopAtMs > settledByMs &&
         (!facts.eventsClosedAtMs || *facts.eventsClosedAtMs > settledByMs);
}

}  // namespace

RunFacts runFacts(const json& scenario) {
  RunFacts facts;
  readArguments(scenario, facts);
  readTimeline(scenario, facts);
  const json machine = scenario.value("machine", json::object());
  if (machine.contains("meetingApp") && machine["meetingApp"].value("muted", false)) {
    facts.mutes = true;
  }
  facts.readinessDue = readinessDue(scenario, facts);
  for (const json& pause :
       scenario.value("faultSim", json::object()).value("readerPauses", json::array())) {
    // The flags only go from false to true, so one stalling pause among many is enough.
    facts.readerStalls =
        facts.readerStalls || pause.value("helperPauseMs", 0) > 0 || pause.value("forGood", false);
    facts.readerStopsForGood = facts.readerStopsForGood || pause.value("forGood", false);
  }
  return facts;
}

}  // namespace fault_sim
