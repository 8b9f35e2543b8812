/*
 * Reads a capture's event log line by line, keeping well-formed events and recording every other
 * line as a numbered fault. Times are given only after all lines are read, because an event before
 * a heartbeat can be placed only once the next heartbeat is known.
 */
#include "audio-helper/tools/inspect/event_log.h"

#include <string>

namespace inspect {

namespace {

bool isHeartbeat(const nlohmann::json& event) { return event["ev"] == "heartbeat"; }

bool isRate(const nlohmann::json& rate) {
  return rate.is_number() && rate.get<double>() >= kLowestRate &&
         rate.get<double>() <= kHighestRate;
}

// Why `event` is no event of the format; empty when it is one.
std::string faultOf(const nlohmann::json& event) {
  if (event.is_discarded()) return "not JSON";
  if (!event.is_object()) return "not a JSON object";
  // This is checked before anything indexes "ev", because the later checks assume the key exists.
  if (!event.contains("ev") || !event["ev"].is_string()) return "no \"ev\" text";
  for (const char* key : {"code", "track", "message"}) {
    if (event.contains(key) && !event[key].is_string()) {
      return std::string("\"") + key + "\" is not a text";
    }
  }
  if (isHeartbeat(event) && !(event.contains("ts") && event["ts"].is_number_unsigned())) {
    return "a heartbeat without a whole \"ts\"";
  }
  if (event["ev"] == "ready" && !(event.contains("rate") && isRate(event["rate"]))) {
    return "a \"ready\" without a \"rate\" from 8000 to 192000";
  }
  return "";
}

// Gives each event its time once all are read (see the header).
void placeOnTimeline(std::vector<TimedEvent>& events) {
  std::optional<double> originNs;
  for (const auto& e : events) {
    if (isHeartbeat(e.event)) {
      // The origin is one second before the first heartbeat; with no heartbeat, every event stays
      // at 0.
      originNs = e.event["ts"].get<double>() - 1e9;
      break;
    }
  }
  std::size_t from = 0;  // first event after the previous heartbeat
  double fromSeconds = 0;
  // Running one step past the end flushes the events after the last heartbeat, and they all take
  // that heartbeat's time.
  for (std::size_t i = 0; i <= events.size(); ++i) {
    const bool end = i == events.size();
    if (!end && !isHeartbeat(events[i].event)) continue;
    const double at =
        end ? fromSeconds : (events[i].event["ts"].get<double>() - originNs.value_or(0)) / 1e9;
    const std::size_t between = i - from;
    for (std::size_t k = from; k < i; ++k) {
      // Events are spread evenly inside the span: heartbeats at 1 s and 2 s with two events
      // between them place those events at 1.333 s and 1.667 s.
      events[k].atSeconds =
          end ? at : fromSeconds + (at - fromSeconds) * double(k - from + 1) / double(between + 1);
    }
    if (!end) events[i].atSeconds = at;
    from = i + 1;
    fromSeconds = at;
  }
}

}  // namespace

EventLog readEventLog(std::istream& in) {
  EventLog log;
  std::string line;
  // Blank lines are skipped but still counted, so fault line numbers match the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    auto event = nlohmann::json::parse(line, nullptr, false);
    const std::string fault = faultOf(event);
    if (!fault.empty()) {
      log.faults.push_back("line " + std::to_string(number) + ": " + fault);
      continue;
    }
    if (event["ev"] == "ready") log.readyRate = event["rate"].get<double>();
    log.events.push_back({0, std::move(event)});
  }
  placeOnTimeline(log.events);
  return log;
}

}  // namespace inspect
