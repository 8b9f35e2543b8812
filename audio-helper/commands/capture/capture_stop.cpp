// The capture's heartbeat and its way out: the stop triggers, the orderly
// stop and the deadline that ends a stop which cannot complete.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "audio-helper/cli/process_start.h"
#include "audio-helper/commands/capture/capture_session.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/process_exit.h"

// The signal sources read the stop signals while they are pending, and the
// runtime's threads block every signal; the main thread must block them too,
// or one delivered to it would take its default action. Blocked, a stop
// signal that comes before its source exists stays pending until the source
// reads it. (Ignoring them as well would discard one already pending.)
void CaptureSession::holdStopSignals() { cli::holdStopSignals(); }

void CaptureSession::installStopTriggers() {
  ASSERT_ON_QUEUE(lifecycleQueue_);
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  stdinSource_ = dispatch::makeReadSource(0, lifecycleQueue_);
  stdinSource_->setHandler([weak] {
    auto self = weak.lock();
    if (!self) return;
    char scratch[1024];
    ssize_t n = 0;
    do {
      n = ::read(0, scratch, sizeof scratch);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      // End of file stays readable: stop watching, or the source would fire
      // again and again until the process ends.
      self->stdinSource_->cancel();
      self->finish(0);
    }
  });
  stdinSource_->resume();
  for (int signo : cli::kStopSignals) {
    auto source = dispatch::makeSignalSource(signo, lifecycleQueue_);
    source->setHandler([weak] {
      if (auto self = weak.lock()) self->finish(0);
    });
    source->resume();
    signalSources_.push_back(std::move(source));
  }
}

void CaptureSession::startHeartbeat() {
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  heartbeatTimer_ = dispatch::makeTimerSource(lifecycleQueue_);
  heartbeatTimer_->setHandler([weak] {
    if (auto self = weak.lock()) self->tick();
  });
  heartbeatTimer_->schedule(dispatch::after(std::chrono::seconds(1)), std::chrono::seconds(1),
                            dispatch::Duration::zero());
  heartbeatTimer_->resume();
}

std::vector<TrackLevel> CaptureSession::takeLevels() {
  std::vector<TrackLevel> levels;
  if (options_.wantsMic) {
    const auto level = micWriter_->takeLevel();
    levels.push_back({Track::mic, level.rms, level.measurable});
  }
  if (options_.wantsSystem) {
    const auto level = systemWriter_->takeLevel();
    levels.push_back({Track::system, level.rms, level.measurable});
  }
  return levels;
}

void CaptureSession::tick() {
  ASSERT_ON_QUEUE(lifecycleQueue_);
  if (stopping_) return;
  emitter_->heartbeat();
  if (announcedReady_) {
    outputQueue_->async(
        [self = shared_from_this()] { self->emitter_->levels(self->takeLevels()); });
  }
  if (sink_->isBroken()) {
    diag_->log("frame pipe closed by the reader; stopping");
    finish(0);
  }
}

void CaptureSession::finish(int code) {
  lifecycleQueue_->async([self = shared_from_this(), code] { self->stopSteps(code); });
}

void CaptureSession::stopSteps(int code) {
  ASSERT_ON_QUEUE(lifecycleQueue_);
  if (stopping_) return;
  stopping_ = true;
  // A stop that cannot complete (the output queue blocked on a pipe nobody
  // drains, a platform call inside a source's stop that never returns)
  // still ends the process, with the same status and, for 0, "stopped".
  dispatch::globalQueue(dispatch::Qos::defaultQos)
      ->asyncAfter(stopDeadline, [self = shared_from_this(), code] {
        // An orderly end already under way is draining the spools.
        if (self->ended_.load()) return;
        self->diag_->log("stop did not complete in time; exiting");
        self->end(code);
      });
  if (muteMonitor_) muteMonitor_->stop();
  muteMonitor_.reset();
  if (heartbeatTimer_) heartbeatTimer_->cancel();
  heartbeatTimer_.reset();
  deviceWatch_->stop();
  if (microphone_) microphone_->stop();
  if (systemAudio_) systemAudio_->stop();
  outputQueue_->sync([this] {
    micWriter_->flushPartialWithSilence();
    systemWriter_->flushPartialWithSilence();
  });
  end(code);
}

void CaptureSession::end(int code) {
  if (ended_.exchange(true)) return;
  // The spooled frames go on to the pipe for as long as the reader takes
  // them; what it will not take is reported before "stopped". The stream
  // ends on a frame boundary unless the reader stops inside a frame.
  for (const DroppedFrames& lost : sink_->finish(stopDeadline)) emitter_->framesDropped(lost);
  if (const DrainingWriter* spool = sink_->spool()) {
    diag_->log("frame spool: held at most " + std::to_string(spool->peakBytes()) + " of " +
               std::to_string(spool->boundBytes()) + " bytes");
  }
  if (code == 0) emitter_->stopped();
  emitter_->finish(stopDeadline);
  platform::exitProcess(code);
}
