#include "audio-helper/tools/inspect/event_log.h"

#include <string>

namespace inspect {

namespace {

bool isHeartbeat(const nlohmann::json& event) {
  return event.value("ev", "") == "heartbeat" && event.contains("ts") &&
         event["ts"].is_number_unsigned();
}

// Gives each event its time once all are read (see the header).
void placeOnTimeline(std::vector<TimedEvent>& events) {
  std::optional<double> originNs;
  for (const auto& e : events) {
    if (isHeartbeat(e.event)) {
      originNs = e.event["ts"].get<double>() - 1e9;
      break;
    }
  }
  std::size_t from = 0;  // first event after the previous heartbeat
  double fromSeconds = 0;
  for (std::size_t i = 0; i <= events.size(); ++i) {
    const bool end = i == events.size();
    if (!end && !isHeartbeat(events[i].event)) continue;
    const double at =
        end ? fromSeconds : (events[i].event["ts"].get<double>() - originNs.value_or(0)) / 1e9;
    const std::size_t between = i - from;
    for (std::size_t k = from; k < i; ++k) {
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
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("ev")) {
      ++log.unreadableLines;
      continue;
    }
    if (event.value("ev", "") == "ready" && event.contains("rate") && event["rate"].is_number()) {
      log.readyRate = event["rate"].get<double>();
    }
    log.events.push_back({0, std::move(event)});
  }
  placeOnTimeline(log.events);
  return log;
}

}  // namespace inspect
