/*
 * Runs the system-audio probe as one job on `queue_`. It logs the start line, checks the gates,
 * then builds and starts the tap stack. It holds the stack while the I/O block counts cycles on
 * `sampleQueue_`, tears it down, emits one probe event and exits with status 0. A CaptureError
 * from building or starting goes to `fail`, which reports and exits, so the code after the try
 * block runs only with a started stack. The cycle count is shared between the two queues under
 * `framesLock_`.
 */
#include "audio-helper/commands/probe-system-audio/system_audio_probe_session.h"

#include <chrono>
#include <utility>

#include "audio-helper/audio/devices/audio_devices.h"
#include "audio-helper/output/frame_sink.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/process_exit.h"
#include "audio-helper/sources/system-audio/system_audio_capture.h"

using namespace platform;

SystemAudioProbeSession::SystemAudioProbeSession(ProbeOptions options)
    : SystemAudioProbeSession(std::move(options), 2) {}

SystemAudioProbeSession::SystemAudioProbeSession(ProbeOptions options, int diagnosticFd)
    : options_(std::move(options)),
      diag_(diagnosticFd),
      events_(options_.eventsFd),
      queue_(dispatch::makeSerialQueue("audio-helper.probe")),
      sampleQueue_(dispatch::makeSerialQueue("audio-helper.probe.samples")) {}

void SystemAudioProbeSession::run() {
  std::weak_ptr<SystemAudioProbeSession> weak = weak_from_this();
  // If the session is already gone when the job runs, the probe is skipped.
  queue_->async([weak] {
    if (auto self = weak.lock()) self->probe();
  });
}

void SystemAudioProbeSession::probe() {
  ASSERT_ON_QUEUE(queue_);
  diag_.log(startLine());
  const tap_stack::SystemGates gates = tap_stack::systemGates();
  // `emit` does not return, so an unsupported system ends the process here, before any warning or
  // tap.
  if (!gates.taps)
    emit("unsupported", system_audio::kUnsupportedCode, system_audio::kNeedsNewerSystem);
  if (gates.permissionPrompt)
    warning("permission-prompt", "возможен системный запрос доступа к записи системного звука",
            std::nullopt);
  tap_stack::Resources stack;
  try {
    tap_stack::PendingStack pending;
    *pending = buildStack();
    tap_stack::startDevice(*pending);
    stack = pending.release();
  } catch (const CaptureError& error) {
    fail(error, gates.permissionPrompt);
  }
  // After the hold, the stack is torn down and the result of the teardown is ignored, so the probe
  // reports granted whatever the teardown returns.
  hold();
  (void)tap_stack::teardown(stack, true);
  // Only this path sends granted=true; on a failure `fail` sends its own resolved warning.
  if (gates.permissionPrompt) warning("permission-resolved", "запрос доступа завершён", true);
  emit("granted", "ok", "тап системного звука поднялся");
}

std::string SystemAudioProbeSession::startLine() const {
  std::string pids;
  for (pid_t pid : options_.excludedPIDs) {
    // Pids are joined with ", " in set order, so {12, 7} becomes "7, 12".
    if (!pids.empty()) pids += ", ";
    pids += std::to_string(pid);
  }
  return "probe-system-audio: holdMs=" + std::to_string(options_.holdMs) + " excludedPIDs=[" +
         pids + "]";
}

tap_stack::Resources SystemAudioProbeSession::buildStack() {
  if (!tap_stack::systemGates().taps) throw ProbeError(CaptureError::Kind::unsupported);
  tap_stack::PendingStack pending;
  const tap_stack::Tap tap = tap_stack::createTap(
      AudioDevices::processObjectsToExclude(options_.excludedPIDs), options_.tapName);
  pending->tapID = tap.id;
  const AudioStreamBasicDescription format = tap_stack::readTapFormat(tap.id);
  diag_.log("probe: tap format rate=" + tap_stack::rateText(format.mSampleRate) +
            " channels=" + std::to_string(format.mChannelsPerFrame));
  // The aggregate gets a fresh UID on each run: the capture's prefix, then "probe.", then a new
  // UUID.
  pending->aggregateID = tap_stack::createAggregate(
      options_.tapName,
      std::string(SystemAudioCapture::aggregateUIDPrefix) + "probe." + newUUIDString(), tap.uuid);
  std::weak_ptr<SystemAudioProbeSession> weak = weak_from_this();
  pending->ioProcID = tap_stack::createIOProc(
      pending->aggregateID, sampleQueue_,
      [weak](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
             const AudioTimeStamp*) {
        // The block ignores the buffers and only counts cycles. It holds the session weakly, so a
        // cycle that arrives after the session is gone changes nothing.
        if (auto self = weak.lock()) {
          dispatch::MutexLock guard(self->framesLock_);
          self->frames_ += 1;
        }
      });
  return pending.release();
}

void SystemAudioProbeSession::hold() const {
  // A hold of zero or less skips the wait, so the stack is torn down as soon as it starts.
  if (options_.holdMs <= 0) return;
  // Nothing ever signals this semaphore, so the wait always lasts until the deadline, and its
  // result is discarded.
  dispatch::Semaphore never;
  (void)never.wait(dispatch::after(std::chrono::milliseconds(options_.holdMs)));
}

void SystemAudioProbeSession::warning(const std::string& code, const std::string& message,
                                      std::optional<bool> granted) {
  nlohmann::json event = {{"ev", "warning"},
                          {"code", code},
                          {"message", message},
                          {"track", std::string(track::name(Track::system))}};
  // The `granted` key is written only when the answer is known; otherwise it is left out.
  if (granted) event["granted"] = *granted;
  events_.emit(event);
}

void SystemAudioProbeSession::fail(const CaptureError& error, bool permissionPrompt) {
  // Only a tap that could not be created says anything about the permission.
  if (permissionPrompt)
    warning("permission-resolved", "запрос доступа завершён",
            error.tapRefused() ? std::optional<bool>(false) : std::nullopt);
  const std::string code = error.unavailableCode();
  // The result word follows the error's code: the denied and unsupported codes get their own
  // words, and any other code gives "unavailable".
  std::string result = "unavailable";
  if (code == system_audio::kDeniedCode) result = "denied";
  if (code == system_audio::kUnsupportedCode) result = "unsupported";
  emit(result, code, system_audio::kUnavailablePrefix + error.description());
}

void SystemAudioProbeSession::emit(const std::string& result, const std::string& code,
                                   const std::string& message) {
  std::int64_t frames = 0;
  {
    // The count is copied under the lock because the I/O block may still be adding to it on the
    // sample queue.
    dispatch::MutexLock guard(framesLock_);
    frames = frames_;
  }
  diag_.log("probe-system-audio: " + result + " (" + code + ") frames=" + std::to_string(frames) +
            " — " + message);
  events_.emit({{"ev", "probe"},
                {"systemAudio", result},
                {"code", code},
                {"message", message},
                {"frames", frames}});
  // The status is 0 for every outcome, failures included; the outcome itself is carried only by
  // the event.
  exitProcess(0);
}

cli::Command probeSystemAudioCommand() {
  return cli::sessionCommand<ProbeOptions, SystemAudioProbeSession>("probe-system-audio");
}
