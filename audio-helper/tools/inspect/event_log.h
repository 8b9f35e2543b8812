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
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace inspect {

struct TimedEvent {
  double atSeconds = 0;  // since the run's origin (the frames' pts 0)
  nlohmann::json event;
};

struct EventLog {
  std::vector<TimedEvent> events;
  // Lines that are no event of the format, as "line N: why"; such a line is
  // left out of `events`.
  std::vector<std::string> faults;
  std::optional<double> readyRate;  // "rate" of the "ready" event
};

// The rates a capture runs at (its --rate option's range).
inline constexpr double kLowestRate = 8000;
inline constexpr double kHighestRate = 192000;

// Reads every line of `in`. An event is a JSON object whose "ev" is a text,
// whose "code", "track" and "message" (when present) are texts, whose
// heartbeat "ts" is a whole number of nanoseconds, and whose "ready" "rate"
// is a capture rate.
EventLog readEventLog(std::istream& in);

}  // namespace inspect
