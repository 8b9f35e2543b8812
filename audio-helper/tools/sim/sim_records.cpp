// What the simulated platform saw during a run, as JSON for the fault
// simulator: every Core Audio lifecycle call in order, every engine with its
// times, and the objects still alive at the end.
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/tools/sim/scenario_machine.h"

namespace scenario {

namespace {

using nlohmann::json;

json halCalls(const platform::sim::SimHal& hal) {
  json calls = json::array();
  for (const auto& call : hal.calls()) {
    calls.push_back({{"call", platform::sim::halCallName(call.call)},
                     {"object", call.object},
                     {"ioProc", call.ioProc},
                     {"status", call.status}});
    if (call.tap != 0) calls.back()["tap"] = call.tap;
  }
  return calls;
}

json engineRecords(const platform::sim::SimAudioEngineFactory& engines) {
  json made = json::array();
  for (const auto& e : engines.engines()) {
    made.push_back({{"number", e.number},
                    {"createdAt", e.createdAt},
                    {"startedAt", e.startedAt},
                    {"stoppedAt", e.stoppedAt},
                    {"releasedAt", e.releasedAt},
                    {"tapsInstalled", e.tapsInstalled},
                    {"tapsRemoved", e.tapsRemoved},
                    {"buffersDelivered", e.buffersDelivered}});
  }
  return made;
}

}  // namespace

json SimMachine::records() const {
  int startedIOProcs = 0;
  for (const auto& proc : hal_->ioProcs()) startedIOProcs += proc.started ? 1 : 0;
  return {{"startedAt", startedAt_},
          {"endedAt", dispatch::now()},
          {"halCalls", halCalls(*hal_)},
          {"engines", engineRecords(*engines_)},
          {"live",
           {{"taps", hal_->liveTaps().size()},
            {"aggregates", hal_->liveAggregates().size()},
            {"ioProcs", hal_->ioProcs().size()},
            {"startedIOProcs", startedIOProcs},
            {"engines", engines_->liveEngines()},
            {"engineTaps", engines_->liveTaps()}}}};
}

}  // namespace scenario
