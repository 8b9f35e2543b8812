/*
 * Builds each event as a JSON object and passes it through `send` to the EventChannel, with
 * human-readable lines going to the DiagnosticChannel. Loss and recovery share the `lost_` set
 * under `lock_`: the membership check and change are one locked step, so only the call that
 * changes the set emits an event, while every call writes a diagnostic line. `send` reports on
 * standard error a non-periodic event the channel dropped while its writer is not broken. `finish`
 * waits on the channel and reports the count left.
 */
#include "audio-helper/output/emitter.h"

#include <cmath>
#include <utility>

#include "audio-helper/output/monotonic_clock.h"

Emitter::Emitter(std::shared_ptr<EventChannel> events, std::shared_ptr<DiagnosticChannel> diag)
    : events_(std::move(events)), diag_(std::move(diag)) {}

void Emitter::ready(std::int64_t rate, const std::string& micDevice,
                    const std::string& systemDevice) {
  send({{"ev", "ready"}, {"rate", rate}, {"micDevice", micDevice}, {"systemDevice", systemDevice}});
}

void Emitter::heartbeat() { send({{"ev", "heartbeat"}, {"ts", MonotonicClock::nowNs()}}); }

void Emitter::levels(const std::vector<TrackLevel>& tracks) {
  nlohmann::json byName = nlohmann::json::object();
  for (const auto& level : tracks) {
    const bool finite = std::isfinite(level.rms);
    // The name is the key, so a second entry for the same track overwrites the first. A NaN or
    // infinite rms becomes 0 with measurable false.
    byName[std::string(track::name(level.track))] = {{"rms", finite ? level.rms : 0.0},
                                                     {"measurable", finite && level.measurable}};
  }
  send({{"ev", "levels"}, {"tracks", std::move(byName)}});
}

void Emitter::sourceUnavailable(Track track, const std::string& message) {
  bool wasLost;
  {
    dispatch::MutexLock guard(lock_);
    // insert's second is false when the track was already lost, so of several concurrent callers
    // only the first one emits an event.
    wasLost = !lost_.insert(track).second;
  }
  // Written on every call, after the lock is released, whether or not an event follows.
  diag_->log(std::string(track::name(track)) + ": " + message);
  if (!wasLost) {
    send({{"ev", "source-unavailable"}, {"track", track::name(track)}, {"message", message}});
  }
}

void Emitter::sourceRecovered(Track track, const std::string& message) {
  bool wasLost;
  {
    dispatch::MutexLock guard(lock_);
    // erase returns 0 for a track that was never lost; that call logs but emits nothing.
    wasLost = lost_.erase(track) > 0;
  }
  diag_->log(std::string(track::name(track)) + ": " + message);
  if (wasLost) {
    send({{"ev", "source-recovered"}, {"track", track::name(track)}, {"message", message}});
  }
}

void Emitter::deviceChanged(Track track, const std::string& device, const std::string& reason) {
  send({{"ev", "device-changed"},
        {"track", track::name(track)},
        {"device", device},
        {"reason", reason}});
}

void Emitter::warning(const std::string& code, const std::string& message,
                      const nlohmann::json& extra) {
  nlohmann::json event = {{"ev", "warning"}, {"code", code}, {"message", message}};
  // Keys from `extra` overwrite the built fields, "ev" and "code" included; a non-object `extra`
  // is ignored.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) event[key] = value;
  }
  send(event);
}

void Emitter::fatal(const std::string& message) {
  // The diagnostic line comes before the event.
  diag_->log("fatal: " + message);
  send({{"ev", "error"}, {"message", message}});
}

void Emitter::stopped() { send({{"ev", "stopped"}}); }

void Emitter::framesDropped(const DroppedFrames& lost) {
  warning("frames-dropped", kFramesDroppedMessage,
          {{"track", track::name(lost.track)},
           {"frames", lost.frames},
           {"firstPtsNs", lost.firstPtsNs},
           {"lastPtsNs", lost.lastPtsNs}});
}

void Emitter::finish(std::chrono::nanoseconds patience) {
  // duration_cast truncates, so a patience of 2500 ms is reported as "2 s".
  if (const std::size_t left = events_->finish(patience); left > 0) {
    diag_->log("events: the reader took nothing for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
               " s; " + std::to_string(left) + " event lines not delivered");
  }
}

void Emitter::send(const nlohmann::json& event) {
  // Dropped periodic events, and any drop once the writer is broken, are not reported; a failed
  // serialization shows as "{}".
  if (events_->emit(event) == EventChannel::Delivery::dropped && !EventChannel::isPeriodic(event) &&
      !events_->writer().broken()) {
    diag_->log("events: the reader is not reading; dropped an event: " +
               json_text::serialize(event).value_or("{}"));
  }
}
