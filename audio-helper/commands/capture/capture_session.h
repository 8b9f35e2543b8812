// The `capture` command: owns the output channels, both track writers, the
// device watch, the optional mute monitor and the sources the options ask
// for; settles the microphone permission, starts the sources, announces
// readiness once both have reported back, sends a heartbeat and the levels
// every second, and stops the process in order when standard input ends, a
// stop signal arrives or the frame pipe's reader goes away.
//
// Threading: the constructor and `run` on the main thread; from then on
// every field below the queues is touched on `lifecycleQueue_` only (the
// start-up steps run there as one job, so a stop that comes at once cannot
// overtake them). Track writers are used on `outputQueue_`, which both
// sources share. Source completions and the permission answer arrive on
// other threads and only post work to `lifecycleQueue_`. Frames and events
// go into spools that threads of their own write, so no queue here waits
// for a reader. `finish` waits on the sources' `stop` and then on
// `outputQueue_`, none of which ever wait on `lifecycleQueue_`; if that
// wait does not end (a platform call that never returns), a deadline on a
// global queue ends the process anyway. `end` then lets the spools drain
// while their readers make progress (really waiting, on the thread that
// ends), reports the frames the reader will not get, and exits. Create it
// with `std::make_shared`: handlers hold it weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio-helper/audio/device-watch/device_watch.h"
#include "audio-helper/audio/pipeline/track_writer.h"
#include "audio-helper/commands/capture/capture_options.h"
#include "audio-helper/output/diagnostic_channel.h"
#include "audio-helper/output/emitter.h"
#include "audio-helper/output/frame_sink.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/sources/microphone/microphone_capture.h"
#include "audio-helper/sources/mute/mute_monitor.h"
#include "audio-helper/sources/system-audio/system_audio_capture.h"

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  explicit CaptureSession(CaptureOptions options);

  // Writes the start line and posts the start-up to the lifecycle queue;
  // returns at once.
  void run();

  // How long an orderly stop may take before the process ends without it.
  static constexpr dispatch::Duration stopDeadline = std::chrono::seconds(3);

 private:
  // On the main thread, in `run`.
  void holdStopSignals();
  // All below on lifecycleQueue_.
  void startUp();
  void installStopTriggers();
  void startHeartbeat();
  void tick();
  void startMuteMonitorIfNeeded();
  void resolveMicrophonePermission();
  void askMicrophonePermission();
  void permissionAnswered(bool granted);
  void startMicrophone(bool permissionJustGranted);
  void microphoneStarted(const MicrophoneCapture::StartOutcome& outcome);
  void startSystemAudio();
  void settleMicrophone(bool usable);
  void announceReadyIfSettled();
  void stopSteps(int code);
  // Posts the orderly stop to lifecycleQueue_ (any thread).
  void finish(int code);
  // Writes "stopped" for status 0 and exits; the first caller wins, so the
  // deadline and the orderly path never both end the process.
  void end(int code);

  std::string startLine() const;
  std::vector<TrackLevel> takeLevels();  // on outputQueue_

  const CaptureOptions options_;
  const std::shared_ptr<FrameSink> sink_;
  const dispatch::QueuePtr outputQueue_;
  const dispatch::QueuePtr lifecycleQueue_;
  const std::shared_ptr<DiagnosticChannel> diag_;
  const std::shared_ptr<Emitter> emitter_;
  const std::shared_ptr<DeviceWatch> deviceWatch_;
  const std::uint64_t t0_;
  const std::shared_ptr<TrackWriter> micWriter_;
  const std::shared_ptr<TrackWriter> systemWriter_;
  const std::shared_ptr<MicrophoneCapture> microphone_;    // null unless recorded
  const std::shared_ptr<SystemAudioCapture> systemAudio_;  // likewise

  // On lifecycleQueue_.
  bool micSettled_;
  bool systemSettled_;
  bool micUsable_ = false;
  bool systemUsable_ = false;
  bool announcedReady_ = false;
  bool stopping_ = false;
  std::shared_ptr<dispatch::TimerSource> heartbeatTimer_;
  std::shared_ptr<dispatch::ReadSource> stdinSource_;
  std::vector<std::shared_ptr<dispatch::SignalSource>> signalSources_;
  std::shared_ptr<MuteMonitor> muteMonitor_;

  // Any thread: set by the first `end`.
  std::atomic<bool> ended_{false};
};
