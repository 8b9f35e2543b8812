// The events a capture wrote (JSON lines), placed on the frames' timeline.
//
// Events carry no time of their own except the heartbeat's absolute "ts".
// The first heartbeat comes one second after the run starts, so the run's
// origin is taken as that heartbeat's "ts" minus one second; each heartbeat
// then sits at its own time, and the events between two heartbeats are
// spread evenly between them in the order they were written.
//
// Threading: plain functions and values.
#pragma once

#include <istream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace inspect {

struct TimedEvent {
  double atSeconds = 0;  // since the run's origin (the frames' pts 0)
  nlohmann::json event;
};

struct EventLog {
  std::vector<TimedEvent> events;
  int unreadableLines = 0;
  std::optional<double> readyRate;  // "rate" of the "ready" event
};

EventLog readEventLog(std::istream& in);

}  // namespace inspect
