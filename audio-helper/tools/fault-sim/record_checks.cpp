#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "audio-helper/tools/fault-sim/run_checks.h"

namespace fault_sim {

namespace {

using nlohmann::json;
using Violations = std::vector<Violation>;

constexpr double kNsPerMs = 1e6;
// Live at once: the stack in use and one being torn down or rebuilt.
constexpr std::size_t kMostStacks = 2;
// While Core Audio hangs, one abandoned rebuild may still hold its stack.
constexpr std::size_t kMostAbandonedRebuilds = 1;
// Live engines beyond the wedged and slow ones: the current one, a pending
// start and the retired ones kept for their grace period.
constexpr std::size_t kMostEngines = 6;
// The orderly stop's own deadline, plus room for the last jobs.
constexpr double kStopBoundMs = 3000 + 50;

// The helper's own view of the Core Audio objects it made, played from the
// journal: a destroy call counts whatever its status, since the helper has
// let the object go.
class StackJournal {
 public:
  explicit StackJournal(Violations& found) : found_(found) {}
  void play(const json& call);
  void checkLeftovers(bool excused) const;
  std::size_t mostTaps = 0, mostAggregates = 0, mostIOProcs = 0;

 private:
  void create(const json& record, std::uint32_t object, std::uint64_t proc);
  void destroy(const std::string& call, std::uint32_t object, std::uint64_t proc);
  void order(const std::string& what) { found_.push_back({"teardown-order", what}); }

  Violations& found_;
  std::set<std::uint32_t> taps_;
  std::map<std::uint32_t, std::uint32_t> aggregates_;                // aggregate -> its tap
  std::map<std::pair<std::uint32_t, std::uint64_t>, bool> ioProcs_;  // -> running
};

void StackJournal::create(const json& record, std::uint32_t object, std::uint64_t proc) {
  const std::string call = record.value("call", "");
  if (call == "createProcessTap") taps_.insert(object);
  // The platform says which tap an aggregate wraps: two rebuilds may build
  // at once, so the order of the calls does not tell.
  if (call == "createAggregateDevice") aggregates_[object] = record.value("tap", std::uint32_t(0));
  if (call == "createIOProcID") ioProcs_[{object, proc}] = false;
  if (call == "deviceStart") ioProcs_[{object, proc}] = true;
}

void StackJournal::destroy(const std::string& call, std::uint32_t object, std::uint64_t proc) {
  const std::string which = " " + std::to_string(object);
  if (call == "deviceStop") ioProcs_[{object, proc}] = false;
  if (call == "destroyIOProcID") {
    if (ioProcs_[{object, proc}]) order("I/O proc of" + which + " destroyed while running");
    ioProcs_.erase({object, proc});
  }
  if (call == "destroyAggregateDevice") {
    for (const auto& [key, running] : ioProcs_) {
      if (key.first == object) order("aggregate" + which + " destroyed before its I/O proc");
    }
    aggregates_.erase(object);
  }
  if (call == "destroyProcessTap") {
    for (const auto& [aggregate, tap] : aggregates_) {
      if (tap == object) order("tap" + which + " destroyed before its aggregate");
    }
    taps_.erase(object);
  }
}

void StackJournal::play(const json& record) {
  const std::string call = record.value("call", "");
  const auto object = record.value("object", std::uint32_t(0));
  const auto proc = record.value("ioProc", std::uint64_t(0));
  const bool ok = record.value("status", 0) == 0;
  if (call.rfind("create", 0) == 0 || call == "deviceStart") {
    if (ok && object != 0) create(record, object, proc);
  } else {
    destroy(call, object, proc);
  }
  mostTaps = std::max(mostTaps, taps_.size());
  mostAggregates = std::max(mostAggregates, aggregates_.size());
  mostIOProcs = std::max(mostIOProcs, ioProcs_.size());
}

void StackJournal::checkLeftovers(bool excused) const {
  if (excused) return;
  if (!taps_.empty() || !aggregates_.empty() || !ioProcs_.empty()) {
    found_.push_back({"nothing-left", std::to_string(taps_.size()) + " taps, " +
                                          std::to_string(aggregates_.size()) + " aggregates, " +
                                          std::to_string(ioProcs_.size()) +
                                          " I/O procs left at exit"});
  }
}

void checkStacks(const RunFacts& facts, const json& records, Violations& found) {
  StackJournal journal(found);
  for (const json& call : records.value("halCalls", json::array())) journal.play(call);
  journal.checkLeftovers(facts.coreAudioHungAtStop);
  // A rebuild stuck in a call that has not returned keeps what it built;
  // the watchdog gives up on it and tries again, but waits for the next one
  // while the abandoned one is still stuck.
  const std::size_t most = kMostStacks + (facts.coreAudioHangs ? kMostAbandonedRebuilds : 0);
  if (journal.mostTaps > most || journal.mostAggregates > most || journal.mostIOProcs > most) {
    found.push_back({"bounded-objects", "up to " + std::to_string(journal.mostTaps) + " taps, " +
                                            std::to_string(journal.mostAggregates) +
                                            " aggregates alive at once"});
  }
}

// Engines: every started one stopped with its tap removed, none made after
// the stop, and a bounded number alive at once.
void checkEngines(const RunFacts& facts, const json& records, Violations& found) {
  const auto start = records.value("startedAt", std::uint64_t(0));
  const auto end = records.value("endedAt", std::uint64_t(0));
  std::vector<std::pair<std::uint64_t, int>> changes;  // (time, +1 made / -1 released)
  for (const json& e : records.value("engines", json::array())) {
    const std::string name = "engine " + std::to_string(e.value("number", 0));
    const auto created = e.value("createdAt", std::uint64_t(0));
    if (e.value("startedAt", 0ull) != 0 && e.value("stoppedAt", 0ull) == 0) {
      found.push_back({"engines-stopped", name + " still running at exit"});
    }
    if (e.value("startedAt", 0ull) != 0 &&
        e.value("tapsInstalled", 0) > e.value("tapsRemoved", 0)) {
      found.push_back({"engines-stopped", name + " keeps its tap at exit"});
    }
    if (facts.stopAtMs && double(created - start) > (facts.stopNoticedByMs + 1) * kNsPerMs) {
      found.push_back({"no-engine-after-stop", name + " made after the stop"});
    }
    const auto released = e.value("releasedAt", std::uint64_t(0));
    changes.push_back({created, 1});
    changes.push_back({released == 0 ? end : released, -1});
  }
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  });
  int alive = 0, most = 0;
  for (const auto& [at, change] : changes) most = std::max(most, alive += change);
  if (std::size_t(most) > kMostEngines + std::size_t(facts.slowOrHungEngines)) {
    found.push_back({"bounded-objects", std::to_string(most) + " engines alive at once"});
  }
}

// The process ends within the stop's deadline of the moment it was asked
// to stop.
void checkStopTime(const RunFacts& facts, const json& records, Violations& found) {
  if (!facts.stopAtMs) return;
  const auto ran =
      records.value("endedAt", std::uint64_t(0)) - records.value("startedAt", std::uint64_t(0));
  if (double(ran) > (facts.stopNoticedByMs + kStopBoundMs) * kNsPerMs) {
    found.push_back({"stop-bounded", "ended " + std::to_string(ran / 1'000'000) +
                                         " ms after the start for a stop at " +
                                         std::to_string(std::int64_t(*facts.stopAtMs)) + " ms"});
  }
}

}  // namespace

Violations checkRecords(const RunFacts& facts, const json& records) {
  Violations found;
  checkStopTime(facts, records, found);
  checkStacks(facts, records, found);
  checkEngines(facts, records, found);
  return found;
}

}  // namespace fault_sim
