// What a fault scenario makes of a run, read from the scenario alone: the
// helper's options, when the run is asked to stop and how, and which faults
// excuse an otherwise broken promise (a Core Audio call that has not
// returned by the stop keeps its objects; an events reader that went away sees no more events).
//
// Threading: plain values and functions.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace fault_sim {

struct RunFacts {
  double rate = 48000;
  bool wantsMic = true;
  bool wantsSystem = true;
  bool followsMute = false;
  bool mutes = false;  // the meeting application is ever muted
  // The first stop trigger, in ms from the start, and the latest moment the
  // helper may notice it (a closed frame pipe is seen at the next tick).
  std::optional<double> stopAtMs;
  double stopNoticedByMs = 0;
  std::optional<double> eventsClosedAtMs;
  // A Core Audio call hangs at some time; and one still hangs at the stop
  // (for good, or ending only after the stop), which keeps its objects.
  bool coreAudioHangs = false;
  bool coreAudioHungAtStop = false;
  int slowOrHungEngines = 0;
  // Both sources must have settled before the stop: "ready" or "error" is due.
  bool readinessDue = false;
  // The frame reader leaves the frames unread for a stretch of the helper's
  // clock (the spool may then drop frames), or for good.
  bool readerStalls = false;
  bool readerStopsForGood = false;
};

RunFacts runFacts(const nlohmann::json& scenario);

}  // namespace fault_sim
