// Keeping the microphone alive once it has an engine: the route monitor and
// its stall watchdog, rotations, configuration changes, retirement of
// engines, the lost input, surrender, stop and the mute state.
#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/capture_authorization.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/sources/microphone/microphone_internal.h"

// Any running monitor is replaced first, so at most one timer exists; the handler holds only a
// weak reference, so a tick after the capture is gone does nothing. The first tick fires one
// interval after the call, then every interval, with zero leeway.
void MicrophoneCapture::startRouteMonitor() {
  ASSERT_ON_QUEUE(controlQueue);
  stopRouteMonitor();
  routeMonitor = dispatch::makeTimerSource(controlQueue);
  routeMonitor->setHandler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->routeTick();
  });
  routeMonitor->schedule(dispatch::after(routeMonitorInterval), routeMonitorInterval,
                         std::chrono::nanoseconds(0));
  routeMonitor->resume();
}

// For callers that may already have a monitor: an existing timer keeps its phase instead of being
// restarted.
void MicrophoneCapture::startRouteMonitorIfIdle() {
  ASSERT_ON_QUEUE(controlQueue);
  if (!routeMonitor) startRouteMonitor();
}

void MicrophoneCapture::stopRouteMonitor() {
  ASSERT_ON_QUEUE(controlQueue);
  if (routeMonitor) {
    // The handler is swapped for an empty one before cancelling, so a tick already queued cannot
    // reach routeTick, and the weak capture is dropped with it.
    routeMonitor->setHandler([] {});
    routeMonitor->cancel();
    routeMonitor.reset();
  }
}

// Each tick takes one of three branches: no default input marks the input unavailable, the same
// uid as the current device only runs the stall watchdog, and any other default input is announced
// and rotated onto. Ticks do nothing once stopped.
void MicrophoneCapture::routeTick() {
  ASSERT_ON_QUEUE(controlQueue);
  if (!running) return;
  const std::optional<InputDevice> input = AudioDevices::defaultInput();
  if (!input) {
    markInputUnavailable();
  } else if (currentDevice && currentDevice->uid == input->uid) {
    checkStall();
  } else {
    // The reason is "follow-default" when moving from a known device and "reconnect" when there
    // was none.
    emitter->deviceChanged(Track::mic, input->name, currentDevice ? "follow-default" : "reconnect");
    rotate("default input changed: transport=" + input->transport, input);
  }
}

void MicrophoneCapture::checkStall() {
  ASSERT_ON_QUEUE(controlQueue);
  takeInBuffers();
  // A start still pending has no engine delivering yet, so no stall is judged until it settles.
  if (pendingSessionID) return;
  // Silence is measured from the last buffer or, if none has come in this segment, from the
  // segment's start.
  const std::optional<std::uint64_t> reference =
      lastBufferAt ? lastBufferAt : currentSegmentStartedAt;
  if (!reference) return;
  // The fresh-grant timeout applies only while no rotation has gone without a buffer; after one
  // such rotation the normal timeout is used.
  const bool fresh = grantedInThisRun && rotationsWithoutBuffer == 0;
  const std::uint64_t timeout = fresh ? stallTimeoutAfterFreshGrantNs : stallTimeoutNs;
  const std::uint64_t now = MonotonicClock::nowNs();
  if (now - *reference < timeout) return;
  // Recoveries are capped in number and spaced apart, so a device that never delivers cannot
  // rotate on every tick.
  if (stallRecoveryCount >= stallRecoveryMaxCount) return;
  if (lastStallRecoveryAt && now - *lastStallRecoveryAt < stallRecoveryMinIntervalNs) return;
  stallRecoveryCount += 1;
  lastStallRecoveryAt = now;
  // Whole seconds only: a timeout of 4,500,000,000 ns logs "4s". No device is passed, so rotate
  // picks the default input.
  rotate("no audio buffers for " + std::to_string(timeout / 1'000'000'000) + "s (watchdog)",
         std::nullopt);
}

void MicrophoneCapture::rotate(const std::string& reason,
                               const std::optional<InputDevice>& device) {
  ASSERT_ON_QUEUE(controlQueue);
  takeInBuffers();
  // The pending session also blocks rotations from ticks and notifications until the current start
  // settles.
  if (!running || surrendered || pendingSessionID) return;
  // A status still undetermined mid-recording means the grant was not kept, so rotating again
  // cannot help and the source gives up.
  if (platform::captureAuthorization().authorizationStatusForAudio() ==
      platform::AuthorizationStatus::notDetermined) {
    surrender("microphone-permission-not-persisted",
              "система не сохраняет разрешение микрофона — сборка без подписи");
    return;
  }
  // Each rotation below adds one, so after the limit of consecutive rotations without a buffer the
  // source surrenders rather than loop.
  if (rotationsWithoutBuffer >= rotationsWithoutBufferLimit) {
    surrender(std::nullopt, "микрофон не отдал ни одного буфера за " +
                                std::to_string(rotationsWithoutBufferLimit) + " попыток подряд");
    return;
  }
  // Target order: the device passed in, then the current default input, then the device already in
  // use.
  std::optional<InputDevice> target = device;
  if (!target) target = AudioDevices::defaultInput();
  if (!target) target = currentDevice;
  if (!target) {
    markInputUnavailable();
    return;
  }
  // A rotation for another reason (a configuration change, the watchdog)
  // can land on a new default input before the route monitor's tick sees
  // it; the tick then finds it current, so the move is announced here.
  if (!device && (!currentDevice || currentDevice->uid != target->uid)) {
    emitter->deviceChanged(Track::mic, target->name,
                           currentDevice ? "follow-default" : "reconnect");
  }
  rotationsWithoutBuffer += 1;
  emitter->diag().log("microphone: forced engine rotation (" + reason + ")");
  // Renewing the identity here makes buffers still arriving from the old engine count as stale.
  stopEngine(true);
  currentDevice = target;
  const SessionID next = freshSessionID();
  pendingSessionID = next;
  beginEngineStart(next, target, false);
}

// The observer is tied to this engine object and its session; the hop to the control queue
// rechecks the session, so a notification from an engine since replaced triggers nothing.
void MicrophoneCapture::installConfigChangeObserver(const StartedEngine& started) {
  ASSERT_ON_QUEUE(controlQueue);
  removeConfigChangeObserver();
  const void* object = started.engine.get();
  configChangeObserver = platform::notificationCenter().addObserver(
      platform::kAudioEngineConfigurationChangeNotification, object,
      [weak = weak_from_this(), id = started.sessionID] {
        auto self = weak.lock();
        if (!self) return;
        self->controlQueue->async([self, id] {
          if (self->running && self->currentSessionID == id) {
            self->rotate("engine configuration change", std::nullopt);
          }
        });
      });
}

void MicrophoneCapture::removeConfigChangeObserver() {
  ASSERT_ON_QUEUE(controlQueue);
  if (configChangeObserver) {
    platform::notificationCenter().removeObserver(*configChangeObserver);
    configChangeObserver.reset();
  }
}

void MicrophoneCapture::stopEngine(bool renewIdentity) {
  ASSERT_ON_QUEUE(controlQueue);
  // Removed first, so the engine being stopped can no longer queue a rotation.
  removeConfigChangeObserver();
  if (hasInstalledTap) {
    if (engine) {
      (void)ObjCExceptionTrap::ignoringExceptions([&] { engine->inputNode().removeTapOnBus(0); });
    }
    hasInstalledTap = false;
  }
  if (engine) {
    (void)ObjCExceptionTrap::ignoringExceptions([&] { engine->stop(); });
    // The tap is already removed and the engine stopped, so retire only has to hold the reference.
    retire(engine, false);
  }
  engine.reset();
  // Buffers still on their way from the stopped engine are dropped; `stop`
  // keeps them, so both tracks end together.
  if (renewIdentity) setCurrentSession(freshSessionID());
  writer->setLive(false);
}

// The retired engine stays referenced on the retirement queue for the grace period, then is erased
// by pointer identity; only the first matching entry is removed per timer.
void MicrophoneCapture::retire(const platform::AudioEnginePtr& retired, bool removingTap) {
  if (removingTap) {
    (void)ObjCExceptionTrap::ignoringExceptions([&] {
      retired->inputNode().removeTapOnBus(0);
      retired->stop();
    });
  }
  retirementQueue->async([weak = weak_from_this(), retired] {
    auto self = weak.lock();
    if (!self) return;
    ASSERT_ON_QUEUE(self->retirementQueue);
    self->retiredEngines.push_back(retired);
    self->retirementQueue->asyncAfter(retirementGrace, [weak, identity = retired.get()] {
      auto self = weak.lock();
      if (!self) return;
      auto& list = self->retiredEngines;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == identity) {
          list.erase(it);
          break;
        }
      }
    });
  });
}

void MicrophoneCapture::markInputUnavailable() {
  ASSERT_ON_QUEUE(controlQueue);
  // Returns early when there is neither device nor engine, so repeated ticks without input report
  // unavailability once.
  if (!currentDevice && !engine) return;
  stopEngine(true);
  currentDevice.reset();
  pendingSessionID.reset();
  writer->setLive(false);
  emitter->sourceUnavailable(Track::mic, "устройства ввода нет в системе");
}

void MicrophoneCapture::surrender(const std::optional<std::string>& code,
                                  const std::string& message) {
  ASSERT_ON_QUEUE(controlQueue);
  // Set before anything else, so rotate refuses every later attempt in this recording.
  surrendered = true;
  stopRouteMonitor();
  stopEngine(true);
  currentDevice.reset();
  pendingSessionID.reset();
  writer->setLive(false);
  emitter->diag().log("microphone: giving up for this recording — " + message);
  if (code) emitter->warning(*code, message);
  emitter->sourceUnavailable(Track::mic, message);
  settle(Failed{message});
}

void MicrophoneCapture::logSlowStartEnvironment() {
  ASSERT_ON_QUEUE(controlQueue);
  // The generation is read here, on the control queue; device enumeration runs later on a utility
  // queue.
  const int generation = engineStartGeneration;
  dispatch::globalQueue(dispatch::Qos::utility)->async([weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self) return;
    const std::vector<std::uint32_t> devices = AudioDevices::allDeviceIDs();
    self->emitter->diag().log(
        "engine start did not finish in time; capture continues, microphone will join later "
        "(audioDevices " +
        std::to_string(devices.size()) + ", aggregates " +
        std::to_string(AudioDevices::aggregateCount(devices)) + ", generation " +
        std::to_string(generation) + ")");
  });
}

void MicrophoneCapture::stop() {
  controlQueue->sync([this] { stopOnControlQueue(); });
}

void MicrophoneCapture::stopOnControlQueue() {
  ASSERT_ON_QUEUE(controlQueue);
  // Repeated calls return early once nothing is running.
  if (!running && !engine) return;
  running = false;
  writer->setLive(false);
  stopRouteMonitor();
  // Unlike rotation, the session is not renewed, so buffers in flight are still written.
  stopEngine(false);
  pendingSessionID.reset();
  currentDevice.reset();
}

void MicrophoneCapture::setMuted(bool value) {
  // Logs only when set reports a change.
  if (muted.set(value)) {
    emitter->diag().log(value ? "microphone: muted in the call, writing silence"
                              : "microphone: unmuted");
  }
}
