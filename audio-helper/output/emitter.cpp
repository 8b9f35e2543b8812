#include "audio-helper/output/emitter.h"

#include <utility>

#include "audio-helper/output/monotonic_clock.h"

Emitter::Emitter(std::shared_ptr<EventChannel> events, std::shared_ptr<DiagnosticChannel> diag)
    : events_(std::move(events)), diag_(std::move(diag)) {}

void Emitter::ready(std::int64_t rate, const std::string& micDevice,
                    const std::string& systemDevice) {
  events_->emit(
      {{"ev", "ready"}, {"rate", rate}, {"micDevice", micDevice}, {"systemDevice", systemDevice}});
}

void Emitter::heartbeat() { events_->emit({{"ev", "heartbeat"}, {"ts", MonotonicClock::nowNs()}}); }

void Emitter::levels(const std::vector<TrackLevel>& tracks) {
  nlohmann::json byName = nlohmann::json::object();
  for (const auto& level : tracks) {
    byName[std::string(track::name(level.track))] = {{"rms", level.rms},
                                                     {"measurable", level.measurable}};
  }
  events_->emit({{"ev", "levels"}, {"tracks", std::move(byName)}});
}

void Emitter::sourceUnavailable(Track track, const std::string& message) {
  bool wasLost;
  {
    dispatch::MutexLock guard(lock_);
    wasLost = !lost_.insert(track).second;
  }
  diag_->log(std::string(track::name(track)) + ": " + message);
  if (!wasLost) {
    events_->emit(
        {{"ev", "source-unavailable"}, {"track", track::name(track)}, {"message", message}});
  }
}

void Emitter::sourceRecovered(Track track, const std::string& message) {
  bool wasLost;
  {
    dispatch::MutexLock guard(lock_);
    wasLost = lost_.erase(track) > 0;
  }
  diag_->log(std::string(track::name(track)) + ": " + message);
  if (wasLost) {
    events_->emit(
        {{"ev", "source-recovered"}, {"track", track::name(track)}, {"message", message}});
  }
}

void Emitter::deviceChanged(Track track, const std::string& device, const std::string& reason) {
  events_->emit({{"ev", "device-changed"},
                 {"track", track::name(track)},
                 {"device", device},
                 {"reason", reason}});
}

void Emitter::warning(const std::string& code, const std::string& message,
                      const nlohmann::json& extra) {
  nlohmann::json event = {{"ev", "warning"}, {"code", code}, {"message", message}};
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) event[key] = value;
  }
  events_->emit(event);
}

void Emitter::fatal(const std::string& message) {
  diag_->log("fatal: " + message);
  events_->emit({{"ev", "error"}, {"message", message}});
}

void Emitter::stopped() { events_->emit({{"ev", "stopped"}}); }
