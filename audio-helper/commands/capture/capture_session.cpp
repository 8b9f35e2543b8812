/*
 * Runs one capture: the constructor builds the frame sink, track writers, event emitter and one
 * capture object per wanted track, and run hands start-up to the lifecycle queue. Each
 * asynchronous result (permission answer, microphone start, system-audio start) is posted back
 * onto that queue, where the settled and usable flags change. Once both tracks are settled, a
 * single ready or fatal event follows. Callbacks hold the session weakly, so results that arrive
 * after it is gone are dropped.
 */
#include "audio-helper/commands/capture/capture_session.h"

#include <utility>
#include <variant>

#include "audio-helper/output/event_channel.h"
#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/capture_authorization.h"
#include "audio-helper/platform/dispatch/queue_check.h"

namespace {

// Sent as both the warning and the unavailable-source reason when access is denied or restricted
// at start.
const char* const kDeniedMessage = "доступ к микрофону запрещён в системных настройках";

// Truncates toward zero, e.g. 44100.7 becomes 44100; used in the start line and in the ready
// event.
std::int64_t integerRate(const CaptureOptions& options) {
  return static_cast<std::int64_t>(options.rate);
}

// The frame spool holds at least a minute of both tracks: a reader that
// pauses that long loses nothing.
constexpr std::chrono::seconds kSpoolSeconds{64};

}  // namespace

// A track that is not wanted has no capture object and starts settled, so readiness waits only for
// the wanted tracks. Both writers are built either way, and the spool is sized for 64 seconds at
// this rate and frame size.
CaptureSession::CaptureSession(CaptureOptions options)
    : options_(std::move(options)),
      sink_(std::make_shared<FrameSink>(
          1,
          FrameSink::Spool{
              FrameSink::spoolBytesFor(options_.rate, options_.frameSamples(), kSpoolSeconds),
              DrainingWriter::followingReaders(),
              [this](const DroppedFrames& lost) { emitter_->framesDropped(lost); }})),
      outputQueue_(dispatch::makeSerialQueue("audio-helper.output")),
      lifecycleQueue_(dispatch::makeSerialQueue("audio-helper.lifecycle")),
      diag_(std::make_shared<DiagnosticChannel>()),
      emitter_(std::make_shared<Emitter>(
          std::make_shared<EventChannel>(options_.eventsFd, DrainingWriter::followingReaders()),
          diag_)),
      deviceWatch_(std::make_shared<DeviceWatch>(diag_)),
      t0_(MonotonicClock::nowNs()),
      micWriter_(std::make_shared<TrackWriter>(Track::mic, options_.rate, options_.frameSamples(),
                                               sink_, diag_)),
      systemWriter_(std::make_shared<TrackWriter>(Track::system, options_.rate,
                                                  options_.frameSamples(), sink_, diag_)),
      microphone_(options_.wantsMic
                      ? std::make_shared<MicrophoneCapture>(micWriter_, emitter_, deviceWatch_,
                                                            options_.rate, t0_, outputQueue_)
                      : nullptr),
      systemAudio_(options_.wantsSystem
                       ? std::make_shared<SystemAudioCapture>(
                             systemWriter_, emitter_, deviceWatch_, options_.rate, t0_,
                             options_.excludedPIDs, options_.tapName, outputQueue_)
                       : nullptr),
      micSettled_(!options_.wantsMic),
      systemSettled_(!options_.wantsSystem) {}

// e.g. "start: rate=48000 frameMs=10 frameSamples=480 mic=true system=true excludedPIDs=[12, 40]",
// with the pids ascending and joined by ", ".
std::string CaptureSession::startLine() const {
  std::string pids;
  for (pid_t pid : options_.excludedPIDs) {  // a std::set: ascending
    pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
  }
  return "start: rate=" + std::to_string(integerRate(options_)) +
         " frameMs=" + std::to_string(options_.frameMs) +
         " frameSamples=" + std::to_string(options_.frameSamples()) +
         " mic=" + (options_.wantsMic ? "true" : "false") +
         " system=" + (options_.wantsSystem ? "true" : "false") + " excludedPIDs=[" + pids + "]";
}

// The session must be owned by a shared_ptr; the posted job keeps it alive until start-up has run.
void CaptureSession::run() {
  diag_->log(startLine());
  holdStopSignals();
  // The rest runs as one job on the lifecycle queue: a stop trigger that
  // fires at once (standard input already at its end) posts its stop
  // behind it, so the stop never races the start-up.
  lifecycleQueue_->async([self = shared_from_this()] { self->startUp(); });
}

// Stop triggers are installed first, within this same job, so any stop they post queues behind the
// rest of start-up. A denied microphone or an absent one can already settle here, before system
// audio starts.
void CaptureSession::startUp() {
  ASSERT_ON_QUEUE(lifecycleQueue_);
  installStopTriggers();
  startHeartbeat();
  startMuteMonitorIfNeeded();
  deviceWatch_->start();
  resolveMicrophonePermission();
  startSystemAudio();
}

// The callback holds the microphone strongly, so muting still reaches it after the session is
// gone, but holds the session weakly, so warnings are only emitted while it lives.
void CaptureSession::startMuteMonitorIfNeeded() {
  if (!options_.pauseMicWhenMuted || !microphone_) return;
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  muteMonitor_ =
      std::make_shared<MuteMonitor>(diag_, [microphone = microphone_, weak](MicMuteState state) {
        microphone->setMuted(state == MicMuteState::muted);
        auto self = weak.lock();
        if (!self) return;
        if (state == MicMuteState::muted) {
          self->emitter_->warning("mic-muted", "микрофон замьючен в звонке — дорожка пишет тишину");
        } else {
          self->emitter_->warning("mic-unmuted", "микрофон включён — дорожка пишет звук");
        }
      });
  muteMonitor_->start();
  diag_->log("mute monitor started (pause microphone when muted)");
}

void CaptureSession::resolveMicrophonePermission() {
  using platform::AuthorizationStatus;
  // With no microphone, micSettled_ is already true, so this only announces if system audio has
  // settled too.
  if (!microphone_) {
    announceReadyIfSettled();
    return;
  }
  switch (platform::captureAuthorization().authorizationStatusForAudio()) {
    case AuthorizationStatus::restricted:
    case AuthorizationStatus::denied:
      emitter_->warning("microphone-denied", kDeniedMessage);
      emitter_->sourceUnavailable(Track::mic, kDeniedMessage);
      settleMicrophone(false);
      break;
    case AuthorizationStatus::notDetermined:
      askMicrophonePermission();
      break;
    // Every other status, the granted one included, starts the microphone directly.
    default:
      startMicrophone(false);
      break;
  }
}

// The prompt warning goes out before the request, so listeners know a system dialog is showing.
void CaptureSession::askMicrophonePermission() {
  diag_->log("microphone permission is not determined yet; asking");
  emitter_->warning("permission-prompt", "на экране системный запрос доступа к микрофону",
                    {{"track", "mic"}});
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  platform::captureAuthorization().requestAccessForAudio([weak](bool granted) {
    // The answer is handled on the lifecycle queue: a stop under way is
    // seen there, so no event follows "stopped" and no microphone starts
    // after it was stopped.
    if (auto self = weak.lock()) {
      self->lifecycleQueue_->async([self, granted] { self->permissionAnswered(granted); });
    }
  });
}

void CaptureSession::permissionAnswered(bool granted) {
  ASSERT_ON_QUEUE(lifecycleQueue_);
  // During a stop the answer is dropped: no event is emitted and the microphone is neither started
  // nor settled.
  if (stopping_) return;
  emitter_->warning("permission-resolved",
                    granted ? "доступ к микрофону выдан" : "доступ к микрофону не выдан",
                    {{"track", "mic"}, {"granted", granted}});
  if (granted) {
    startMicrophone(true);
  } else {
    emitter_->warning("microphone-denied", kDeniedMessage);
    emitter_->sourceUnavailable(Track::mic, "доступ к микрофону не выдан");
    settleMicrophone(false);
  }
}

// The start outcome is posted back onto the lifecycle queue; a session already released ignores
// it.
void CaptureSession::startMicrophone(bool permissionJustGranted) {
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  microphone_->start(permissionJustGranted, [weak](MicrophoneCapture::StartOutcome outcome) {
    auto self = weak.lock();
    if (!self) return;
    self->lifecycleQueue_->async(
        [self, outcome = std::move(outcome)] { self->microphoneStarted(outcome); });
  });
}

// Only a Failed outcome makes the microphone unusable; Deferred and a normal start both count as
// usable.
void CaptureSession::microphoneStarted(const MicrophoneCapture::StartOutcome& outcome) {
  bool usable = true;
  if (const auto* failed = std::get_if<MicrophoneCapture::Failed>(&outcome)) {
    emitter_->sourceUnavailable(Track::mic, failed->reason);
    usable = false;
  } else if (std::holds_alternative<MicrophoneCapture::Deferred>(outcome)) {
    // A late microphone joins when its engine comes up, whether it waits
    // for a slow start or for an input device to appear: the run is usable.
    emitter_->warning("microphone-late",
                      "микрофон не поднялся вовремя, дорожка войдёт в запись позже");
  }
  settleMicrophone(usable);
}

void CaptureSession::settleMicrophone(bool usable) {
  ASSERT_ON_QUEUE(lifecycleQueue_);
  // ORed so that settling never clears a microphone already found usable.
  micUsable_ = micUsable_ || usable;
  micSettled_ = true;
  announceReadyIfSettled();
}

// Either outcome settles the system track on the lifecycle queue; Unavailable sends its own code
// and message as a warning, and the message as the unavailable reason.
void CaptureSession::startSystemAudio() {
  if (!systemAudio_) return;
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  systemAudio_->start([weak](SystemAudioCapture::StartOutcome outcome) {
    auto self = weak.lock();
    if (!self) return;
    self->lifecycleQueue_->async([self, outcome = std::move(outcome)] {
      if (const auto* unavailable = std::get_if<SystemAudioCapture::Unavailable>(&outcome)) {
        self->emitter_->warning(unavailable->code, unavailable->message);
        self->emitter_->sourceUnavailable(Track::system, unavailable->message);
      } else {
        self->systemUsable_ = true;
      }
      self->systemSettled_ = true;
      self->announceReadyIfSettled();
    });
  });
}

void CaptureSession::announceReadyIfSettled() {
  ASSERT_ON_QUEUE(lifecycleQueue_);
  // announcedReady_ guarantees one announcement, however many times a settle path calls this.
  if (!micSettled_ || !systemSettled_ || announcedReady_) return;
  announcedReady_ = true;
  // A usable track reports its device name, an unusable one "": e.g. a denied microphone with
  // working system audio gives ready(rate, "", system device).
  if (micUsable_ || systemUsable_) {
    emitter_->ready(integerRate(options_), micUsable_ ? microphone_->deviceName() : "",
                    systemUsable_ ? systemAudio_->deviceName() : "");
  } else {
    // With no usable source the run ends with status 1 instead of announcing ready.
    emitter_->fatal("ни один источник звука не поднялся");
    finish(1);
  }
}
