// The typed front end of the capture command's events: every component that
// has something to tell the desktop application calls one of these methods.
// It also keeps the set of tracks reported lost, so that each loss and each
// recovery reaches the application exactly once.
//
// A level that is not a finite number (a source that delivers NaN or
// infinity) is reported as not measurable, with an rms of 0: JSON has no
// text for it, and the other track's level still comes.
//
// Threading: any thread. The lost-track set has a leaf lock, never held
// while writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/output/diagnostic_channel.h"
#include "audio-helper/output/event_channel.h"
#include "audio-helper/output/frame_sink.h"
#include "audio-helper/platform/dispatch/mutex.h"

struct TrackLevel {
  Track track;
  double rms = 0;
  bool measurable = false;
};

class Emitter {
 public:
  Emitter(std::shared_ptr<EventChannel> events, std::shared_ptr<DiagnosticChannel> diag);

  void ready(std::int64_t rate, const std::string& micDevice, const std::string& systemDevice);
  void heartbeat();
  void levels(const std::vector<TrackLevel>& tracks);
  void sourceUnavailable(Track track, const std::string& message);
  void sourceRecovered(Track track, const std::string& message);
  void deviceChanged(Track track, const std::string& device, const std::string& reason);
  void warning(const std::string& code, const std::string& message,
               const nlohmann::json& extra = nlohmann::json::object());
  void fatal(const std::string& message);
  void stopped();
  // The "frames-dropped" warning: frames of one track the reader never got.
  void framesDropped(const DroppedFrames& lost);

  // Waits for the event channel (see EventChannel::finish) and says on
  // standard error if lines were left undelivered.
  void finish(std::chrono::nanoseconds patience);

  static constexpr const char* kFramesDroppedMessage =
      "читатель не забирал кадры — часть записи до него не дошла";

  DiagnosticChannel& diag() { return *diag_; }
  const std::shared_ptr<DiagnosticChannel>& diagPtr() const { return diag_; }

 private:
  // Every event goes out here; a state event the channel refuses is said on
  // standard error instead.
  void send(const nlohmann::json& event);

  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<DiagnosticChannel> diag_;
  dispatch::Mutex lock_;
  std::set<Track> lost_ GUARDED_BY(lock_);
};
