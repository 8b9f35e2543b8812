/*
 * Checks the event lines of one helper run against the protocol's rules, using the run's facts,
 * its exit and the platform records. checkEvents parses the descriptor-3 text into JSON objects,
 * then runs the checks in turn. Each check appends Violations, each made of an invariant name and
 * a detail; unreadable lines become violations too. The spool check reads the diagnostics instead
 * of the events.
 */
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "audio-helper/tools/fault-sim/run_checks.h"

namespace fault_sim {

namespace {

using nlohmann::json;
using Violations = std::vector<Violation>;

constexpr std::uint64_t kSecondNs = 1'000'000'000;
constexpr double kNsPerMs = 1e6;

// A text ending in a newline yields no empty last line, but an empty line inside it is reported as
// unreadable.
std::vector<json> parseLines(const std::string& text, Violations& found) {
  std::vector<json> events;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing with exceptions off: bad JSON comes back discarded instead of throwing.
    json event = json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("ev")) {
      found.push_back({"event-lines", "unreadable line: " + line});
      continue;
    }
    events.push_back(std::move(event));
  }
  return events;
}

std::size_t count(const std::vector<json>& events, const std::string& type) {
  std::size_t n = 0;
  // Every parsed event has "ev", which parseLines requires.
  for (const auto& e : events) n += e["ev"] == type ? 1 : 0;
  return n;
}

void checkReadiness(const RunFacts& facts, const ChildOutput& run, const std::vector<json>& events,
                    Violations& found) {
  // "ready" and "error" both count as the one readiness decision. Having none is flagged only when
  // readiness was due and the run exited 0.
  const std::size_t decisions = count(events, "ready") + count(events, "error");
  if (decisions > 1) found.push_back({"one-readiness", std::to_string(decisions) + " decisions"});
  if (decisions == 0 && facts.readinessDue && run.exitStatus == 0) {
    found.push_back({"one-readiness", "neither \"ready\" nor \"error\" before the stop"});
  }
  bool ready = false;
  for (const auto& e : events) {
    if (e["ev"] == "ready") ready = true;
    // Reports only the first "levels" that comes before any "ready".
    if (e["ev"] == "levels" && !ready) {
      found.push_back({"levels-after-ready", "\"levels\" before \"ready\""});
      break;
    }
  }
}

// Heartbeats every virtual second, from the first second until the stop.
void checkHeartbeats(const RunFacts& facts, const ChildOutput& run, const std::vector<json>& events,
                     const json& records, Violations& found) {
  std::vector<std::uint64_t> ts;
  for (const auto& e : events)
    if (e["ev"] == "heartbeat") ts.push_back(e.value("ts", std::uint64_t(0)));
  for (std::size_t i = 1; i < ts.size(); ++i) {
    // Only an exact one-second step passes. For example, heartbeats at 1e9 and then 3e9 report
    // that pair, and checking stops there.
    if (ts[i] - ts[i - 1] != kSecondNs) {
      found.push_back({"heartbeat-every-second", "heartbeats " + std::to_string(ts[i - 1]) +
                                                     " and " + std::to_string(ts[i])});
      return;
    }
  }
  // The count and until-stop checks need a stop time, records, an exit of 0 and an event pipe that
  // was not closed early.
  if (!facts.stopAtMs || records.is_null() || run.exitStatus != 0 || facts.eventsClosedAtMs) return;
  const auto start = records.value("startedAt", std::uint64_t(0));
  // Example: a stop at 3500 ms gives 3 − 1 = 2 heartbeats due; a stop at 1000 ms gives 1 − 1 = 0.
  const auto due = std::uint64_t(*facts.stopAtMs / 1000) - (*facts.stopAtMs >= 1000 ? 1 : 0);
  if (ts.size() < due) {
    found.push_back({"heartbeat-every-second", std::to_string(ts.size()) +
                                                   " heartbeats for a stop at " +
                                                   std::to_string(*facts.stopAtMs) + " ms"});
  }
  // The last heartbeat, measured from startedAt, may come at most stopNoticedByMs + 1000 ms later.
  // For example, 2000 allows 3e9 ns.
  if (!ts.empty() && double(ts.back() - start) > (facts.stopNoticedByMs + 1000) * kNsPerMs) {
    found.push_back({"heartbeat-until-stop", "a heartbeat after the stop"});
  }
}

// "source-unavailable" and "source-recovered" alternate per track, starting
// with a loss.
void checkLosses(const std::vector<json>& events, Violations& found) {
  std::map<std::string, bool> lost;
  for (const auto& e : events) {
    const bool loss = e["ev"] == "source-unavailable";
    if (!loss && e["ev"] != "source-recovered") continue;
    const std::string track = e.value("track", "");
    // A track first seen defaults to not lost, so a leading "source-recovered" is flagged. A
    // missing track counts as "".
    if (lost[track] == loss) {
      found.push_back(
          {"losses-alternate", track + ": two \"" + e["ev"].get<std::string>() + "\" in a row"});
      return;
    }
    lost[track] = loss;
  }
}

void checkEnd(const RunFacts& facts, const ChildOutput& run, const std::vector<json>& events,
              Violations& found) {
  const std::size_t stopped = count(events, "stopped");
  const std::size_t errors = count(events, "error");
  if (stopped > 1) found.push_back({"one-stopped", std::to_string(stopped) + " \"stopped\""});
  // back() is reached only when a "stopped" exists, so events is not empty.
  if (stopped > 0 && events.back()["ev"] != "stopped") {
    found.push_back({"one-stopped", "an event after \"stopped\""});
  }
  // The exit-code rules apply only to runs that exited and whose event pipe stayed open to the
  // end.
  if (!run.exited || facts.eventsClosedAtMs) return;
  if (run.exitStatus == 0 && stopped == 0) {
    found.push_back({"one-stopped", "exit 0 without \"stopped\""});
  }
  if (run.exitStatus == 1 && (errors == 0 || stopped > 0)) {
    found.push_back({"error-exit", "exit 1 needs \"error\" and no \"stopped\""});
  }
  if (errors > 0 && run.exitStatus != 1) {
    found.push_back({"error-exit", "\"error\" but exit " + std::to_string(run.exitStatus)});
  }
}

// The frame spool never held more than its bound, as the helper's last
// word on it says.
void checkSpoolBound(const ChildOutput& run, Violations& found) {
  static constexpr std::string_view kLine = "# frame spool: held at most ";
  const auto at = run.diagnostics.find(kLine);
  // Reads the first such line. Without one, there is nothing to check.
  if (at == std::string::npos) return;
  unsigned long long peak = 0, bound = 0;
  if (std::sscanf(run.diagnostics.c_str() + at + kLine.size(), "%llu of %llu", &peak, &bound) !=
      2) {
    found.push_back({"spool-bounded", "unreadable line after \"" + std::string(kLine) + "\""});
  } else if (peak > bound) {
    found.push_back({"spool-bounded",
                     "held " + std::to_string(peak) + " bytes, bound " + std::to_string(bound)});
  }
}

}  // namespace

Violations checkEvents(const RunFacts& facts, const ChildOutput& run, const json& records) {
  Violations found;
  // Parse violations come first, then each check's in the order called.
  const auto events = parseLines(run.events, found);
  checkReadiness(facts, run, events, found);
  checkHeartbeats(facts, run, events, records, found);
  checkLosses(events, found);
  checkEnd(facts, run, events, found);
  checkSpoolBound(run, found);
  return found;
}

}  // namespace fault_sim
