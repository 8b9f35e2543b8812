/*
 * Drives the microphone's engine start on the control queue. `start` hops onto that queue, picks
 * the default input, mints a fresh session identity as `pendingSessionID` and sends an attempt to
 * the engine start queue. The result comes back to the control queue, where `finishEngineStart`
 * takes the engine only while the attempt's identity is still pending and retires it otherwise.
 * Failed starts are counted and retried after the retry policy's delays. Two 8-second timers bound
 * the waiting: one reports Deferred to a caller still unanswered, and one per attempt abandons an
 * attempt still awaited. When an attempt that is still in flight is older than that by the time
 * the next one begins, starts move to a fresh queue of the next generation.
 */
#include "audio-helper/sources/microphone/microphone_capture.h"

#include <uuid/uuid.h>

#include <utility>

#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/sources/microphone/microphone_internal.h"

// The start queue begins at generation 0; `sessionMirror`, declared after `currentSessionID`, is
// seeded with this random identity.
MicrophoneCapture::MicrophoneCapture(std::shared_ptr<TrackWriter> writer,
                                     std::shared_ptr<Emitter> emitter,
                                     std::shared_ptr<DeviceWatch> deviceWatch, double targetRate,
                                     std::uint64_t t0, dispatch::QueuePtr outputQueue)
    : writer(std::move(writer)),
      emitter(std::move(emitter)),
      deviceWatch(std::move(deviceWatch)),
      targetRate(targetRate),
      t0(t0),
      outputQueue(std::move(outputQueue)),
      controlQueue(dispatch::makeSerialQueue("audio-helper.microphone.control")),
      retirementQueue(dispatch::makeSerialQueue("audio-helper.microphone.engine-retirement")),
      engineStartQueue(makeStartQueue(0)),
      currentSessionID(freshSessionID()) {}

// Only the observer and the route monitor timer are undone here; either may never have been set
// up.
MicrophoneCapture::~MicrophoneCapture() {
  if (configChangeObserver) platform::notificationCenter().removeObserver(*configChangeObserver);
  if (routeMonitor) routeMonitor->cancel();
}

// 16 random bytes from `uuid_generate_random`, used only for equality checks between an attempt
// and the pending or current session.
MicrophoneCapture::SessionID MicrophoneCapture::freshSessionID() {
  SessionID id;
  uuid_generate_random(id.data());
  return id;
}

// For example, generation 1 gives "audio-helper.microphone.engine-start.1", the label the tests
// read back from engine records.
dispatch::QueuePtr MicrophoneCapture::makeStartQueue(int generation) {
  return dispatch::makeSerialQueue(
      "audio-helper.microphone.engine-start." + std::to_string(generation),
      dispatch::Qos::userInitiated);
}

// The strong capture keeps the capture alive until the hop has run.
void MicrophoneCapture::start(bool permissionJustGranted, Completion completion) {
  controlQueue->async([self = shared_from_this(), permissionJustGranted,
                       completion = std::move(completion)]() mutable {
    self->startOnControlQueue(permissionJustGranted, std::move(completion));
  });
}

void MicrophoneCapture::startOnControlQueue(bool permissionJustGranted, Completion completion) {
  ASSERT_ON_QUEUE(controlQueue);
  if (running) return;  // the second completion is dropped uncalled
  running = true;
  // Buffers noted by the output queue in an earlier run are taken in before this run resets any
  // field they touch.
  takeInBuffers();
  grantedInThisRun = permissionJustGranted;
  startOutcome = std::move(completion);
  // The device is read once here; retries and rotations read the default input again.
  currentDevice = AudioDevices::defaultInput();
  const SessionID first = freshSessionID();
  // From here only the attempt carrying `first` may install its engine; `currentSessionID` changes
  // only when an engine is taken.
  pendingSessionID = first;
  beginEngineStart(first, currentDevice, true);
  // However the first attempts go, the caller hears something within the
  // wedge time: a start that has not come up by then is deferred.
  controlQueue->asyncAfter(microphone_internal::seconds(wedgeTimeout),
                           [self = shared_from_this()] { self->checkDeferral(); });
}

// Synchronous on the control queue, so calling it from that queue would wait on itself.
std::string MicrophoneCapture::deviceName() {
  std::string name;
  controlQueue->sync([&] { name = currentDevice ? currentDevice->name : std::string(); });
  return name;
}

// The completion is moved out and cleared before it is called, so it runs at most once and a later
// Started or Deferred is dropped.
void MicrophoneCapture::settle(StartOutcome outcome) {
  ASSERT_ON_QUEUE(controlQueue);
  if (!startOutcome) return;
  Completion completion = std::move(startOutcome);
  startOutcome = nullptr;
  completion(std::move(outcome));
}

// Runs 8 s after `start`. If a started engine or an abandoned attempt has already answered the
// caller, this does nothing; otherwise it reports Deferred and makes sure the route monitor is
// watching for a usable input.
void MicrophoneCapture::checkDeferral() {
  ASSERT_ON_QUEUE(controlQueue);
  if (!running || !startOutcome) return;
  startRouteMonitorIfIdle();
  settle(Deferred{});
}

// Before dispatching, it checks whether the previous attempt is still on the start queue. For
// example, a first start at 0 s that hangs is still in flight when a rotation begins at 13 s, and
// 13 − 0 ≥ 8, so generation 1 gets a new queue while the old one stays blocked.
void MicrophoneCapture::beginEngineStart(const SessionID& sessionID,
                                         const std::optional<InputDevice>& device, bool initial) {
  ASSERT_ON_QUEUE(controlQueue);
  const std::uint64_t now = MonotonicClock::nowNs();
  if (engineStartInFlight &&
      now - engineStartInFlight->since >= microphone_internal::nanoseconds(wedgeTimeout)) {
    engineStartGeneration += 1;
    engineStartQueue = makeStartQueue(engineStartGeneration);
    engineStartInFlight.reset();
    emitter->diag().log(
        "engine start wedged in CoreAudio; switching to a fresh start queue (generation " +
        std::to_string(engineStartGeneration) + ")");
  }
  // Attempt numbers only grow, so a late result can tell whether the in-flight record is still its
  // own.
  engineStartAttemptCounter += 1;
  engineStartInFlight = InFlight{engineStartAttemptCounter, now};
  const Attempt attempt{sessionID, device, engineStartAttemptCounter, engineStartGeneration,
                        initial};
  // The attempt is captured by value; the weak capture skips the job if the capture is gone before
  // the queue reaches it.
  engineStartQueue->async([weak = weak_from_this(), attempt] {
    if (auto self = weak.lock()) self->runStartJob(attempt);
  });
  // Every attempt is given the wedge time; one still awaited then is
  // abandoned, so the watchdog can move on to a fresh queue.
  controlQueue->asyncAfter(
      microphone_internal::seconds(wedgeTimeout),
      [self = shared_from_this(), sessionID] { self->checkAttemptAge(sessionID); });
}

// Acts only if this session is still pending, that is, the attempt has not returned. It clears the
// pending identity, so a late result is retired by `finishEngineStart`, marks the writer not live
// and stamps the segment start, so the stall watchdog measures from now.
void MicrophoneCapture::checkAttemptAge(const SessionID& sessionID) {
  ASSERT_ON_QUEUE(controlQueue);
  if (!running || pendingSessionID != sessionID) return;
  pendingSessionID.reset();  // the attempt, when it ends, is superseded
  // Taken in before `lastBufferAt` is reset, so a buffer noted earlier cannot refill it
  // afterwards.
  takeInBuffers();
  currentSegmentStartedAt = MonotonicClock::nowNs();
  lastBufferAt.reset();
  writer->setLive(false);
  startRouteMonitorIfIdle();
  settle(Deferred{});
  logSlowStartEnvironment();
}

// Runs on the engine start queue, where `makeStartedEngine` may block; only its result travels
// back to the control queue.
void MicrophoneCapture::runStartJob(const Attempt& attempt) {
  StartResult result = makeStartedEngine(attempt.sessionID, attempt.device, attempt.generation);
  controlQueue->async([self = shared_from_this(), attempt, result = std::move(result)] {
    // Suppose attempt 1 hangs and attempt 2 has since been recorded on generation 1. Attempt 1's
    // late result must not clear attempt 2's record, so the numbers are compared.
    if (self->engineStartInFlight && self->engineStartInFlight->attempt == attempt.number) {
      self->engineStartInFlight.reset();
    }
    self->finishEngineStart(result, attempt.sessionID, attempt.device, attempt.initial);
  });
}

// Blocks the calling queue until the control queue answers; generations only increase, so false
// means a newer queue has taken over.
bool MicrophoneCapture::isCurrentGeneration(int generation) {
  bool current = false;
  controlQueue->sync([&] { current = engineStartGeneration == generation; });
  return current;
}

// A result whose session is no longer pending, or that arrives after a stop, is stale. Its engine,
// if any, is retired with its tap removed, and a failure is dropped silently.
void MicrophoneCapture::finishEngineStart(const StartResult& result, const SessionID& sessionID,
                                          const std::optional<InputDevice>& device, bool initial) {
  ASSERT_ON_QUEUE(controlQueue);
  const auto* started = std::get_if<std::shared_ptr<StartedEngine>>(&result);
  if (!running || pendingSessionID != sessionID) {
    if (started) retire((*started)->engine, true);
  } else {
    // Cleared first: `retry` returns early while an identity is pending.
    pendingSessionID.reset();
    if (started) {
      takeEngine(*started);
    } else {
      failEngineStart(std::get<std::string>(result), device, initial);
    }
  }
}

// A taken engine resets the failure count, so a later failure starts again from the 0.25 s delay.
// It publishes the engine's session as current so the output queue writes its buffers, and it
// answers the caller with Started only if nothing was reported yet.
void MicrophoneCapture::takeEngine(const std::shared_ptr<StartedEngine>& started) {
  ASSERT_ON_QUEUE(controlQueue);
  engineStartFailureCount = 0;
  engine = started->engine;
  hasInstalledTap = true;
  setCurrentSession(started->sessionID);
  currentDevice = started->device;
  lastBufferAt.reset();
  currentSegmentStartedAt = MonotonicClock::nowNs();
  writer->setLive(true);
  installConfigChangeObserver(*started);
  emitter->sourceRecovered(Track::mic, "микрофон снова пишет");
  logSegmentStarted(*started);
  startRouteMonitorIfIdle();
  settle(Started{});
}

// Builds one diagnostic line, for example "inputRate=48000.0 inputChannels=2 transport=BuiltIn
// builtIn=true voiceProcessing=true". deviceRate appears only when the device is known and the
// device watch has a rate for it, and transport reads "unknown" without a device.
void MicrophoneCapture::logSegmentStarted(const StartedEngine& started) {
  ASSERT_ON_QUEUE(controlQueue);
  const platform::AudioFormat& format = started.inputFormat;
  std::string line = "microphone segment started: inputRate=" +
                     microphone_internal::formatRate(format.sampleRate) + " ";
  if (started.device) {
    if (const auto rate = deviceWatch->knownInputRate(started.device->id)) {
      line += "deviceRate=" + *rate + " ";
    }
  }
  line += "inputChannels=" + std::to_string(format.channelCount) +
          " transport=" + (started.device ? started.device->transport : "unknown") +
          " builtIn=" + (started.device && started.device->isBuiltIn() ? "true" : "false") +
          " voiceProcessing=" + (started.voiceProcessing ? "true" : "false");
  emitter->diag().log(line);
}

// The first failure of the initial start also starts the route monitor, so a default input that
// appears later is noticed even though no engine runs.
void MicrophoneCapture::failEngineStart(const std::string& description,
                                        const std::optional<InputDevice>& device, bool initial) {
  ASSERT_ON_QUEUE(controlQueue);
  engineStartFailureCount += 1;
  emitter->diag().log("engine start failed (attempt " + std::to_string(engineStartFailureCount) +
                      "): " + description);
  if (initial && engineStartFailureCount == 1) startRouteMonitor();
  emitter->sourceUnavailable(Track::mic, "не удалось поднять микрофон: " + description);
  writer->setLive(false);
  scheduleRetry(device);
}

// The delay comes from the failure count after this failure. Five failed starts beginning at 0 s
// run at 0, 0.25, 0.75, 1.75 and 3.75 s; the fifth has no delay left.
void MicrophoneCapture::scheduleRetry(const std::optional<InputDevice>& device) {
  ASSERT_ON_QUEUE(controlQueue);
  takeInBuffers();
  const std::optional<double> delay = retryPolicy.delay(engineStartFailureCount);
  if (!delay) {
    emitter->diag().log("engine start retries exhausted, waiting for watchdog");
    // The watchdog needs a moment to measure from, even when no engine was
    // ever taken.
    if (!lastBufferAt && !currentSegmentStartedAt) {
      currentSegmentStartedAt = MonotonicClock::nowNs();
    }
  } else {
    controlQueue->asyncAfter(microphone_internal::seconds(*delay),
                             [weak = weak_from_this(), device] {
                               if (auto self = weak.lock()) self->retry(device);
                             });
  }
}

// Skipped after a stop, or when another attempt, for example a route monitor rotation, is already
// awaited. The current default input is preferred over the device that failed; with neither, the
// input is marked unavailable instead of starting an engine.
void MicrophoneCapture::retry(const std::optional<InputDevice>& device) {
  ASSERT_ON_QUEUE(controlQueue);
  if (!running || pendingSessionID) return;
  std::optional<InputDevice> target = AudioDevices::defaultInput();
  if (!target) target = device;
  if (!target) {
    markInputUnavailable();
  } else {
    // The number printed is the attempt about to begin, one past the failures so far.
    emitter->diag().log("retrying engine start (attempt " +
                        std::to_string(engineStartFailureCount + 1) + ")");
    rotate("retry after failed engine start", target);
  }
}
