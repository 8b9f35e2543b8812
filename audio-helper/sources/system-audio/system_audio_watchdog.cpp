// Keeping the system-audio stack alive: the stall watchdog, rebuilds fenced
// by generation, and stop.
#include <utility>

#include "audio-helper/audio/devices/audio_devices.h"
#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/sources/system-audio/system_audio_capture.h"

using namespace platform;

namespace {

constexpr const char* kStallReason = "no audio buffers for 5s (watchdog)";
constexpr const char* kServiceReason = "the audio service restarted";

// Converts a duration to unsigned nanoseconds so it can be compared with differences of
// `MonotonicClock::nowNs()` readings.
std::uint64_t ns(std::chrono::nanoseconds d) { return std::uint64_t(d.count()); }

// Rebuilds and background teardowns run here, off the control queue, because each platform call
// blocks for as long as the platform takes.
dispatch::QueuePtr rebuildQueue() { return dispatch::globalQueue(dispatch::Qos::userInitiated); }

}  // namespace

// ---- stop ------------------------------------------------------------------------------

void SystemAudioCapture::stop() {
  // Running `stopOnQueue` synchronously means `running_` is false and `generation_` has moved on
  // before the drains below. Any rebuild still in flight then fails its generation check and tears
  // its own stack down.
  controlQueue_->sync([this] { stopOnQueue(); });
  // What the stopped stack delivered up to its stop (a stop hands over the
  // audio it still held) is written before the caller goes on (it flushes
  // the writer next), like the microphone's tail: first the cycles still on
  // the sample queue, then the output jobs they posted and what the
  // converter still holds back; then the feed is closed.
  sampleQueue_->sync([] {});
  outputQueue_->sync([this] { writeConverterTail(); });
  controlQueue_->sync([this] { feedGeneration_ = -1; });
}

void SystemAudioCapture::stopOnQueue() {
  ASSERT_ON_QUEUE(controlQueue_);
  // A second stop, or a stop without a start, returns here and makes no platform calls.
  if (!running_) return;
  running_ = false;
  restartInProgress_ = false;
  // Bumping the generation makes any rebuild in flight fail `rebuildStillWanted` or
  // `finishRestart`'s check, so its stack is never adopted.
  generation_ += 1;
  restartWanted_ = false;
  // `feedGeneration_` stays: the buffers already queued count (see `stop`).
  writer_->setLive(false);
  stopWatchdog();
  stopListening();
  if (stack_) {
    // `started` is true, so the device is stopped before it is destroyed. Only the stop's status
    // comes back, and it is only logged.
    OSStatus status = tap_stack::teardown(stack_->resources, true);
    if (status != 0)
      emitter_->diag().log("system audio: AudioDeviceStop → " + describeStatus(status));
  }
  // The stack's format and converter go only now, after its callback is gone.
  stack_.reset();
}

// ---- the watchdog ------------------------------------------------------------------------

void SystemAudioCapture::startWatchdog() {
  ASSERT_ON_QUEUE(controlQueue_);
  stopWatchdog();
  // The timer fires on the control queue, so `tick` runs serialized with every other handler that
  // asserts that queue.
  watchdog_ = dispatch::makeTimerSource(controlQueue_);
  // A weak pointer keeps the timer from holding the capture alive. A tick that fires after the
  // capture is gone does nothing.
  std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
  watchdog_->setHandler([weak] {
    if (auto self = weak.lock()) self->tick();
  });
  const auto second = std::chrono::seconds(1);
  // The first tick comes one second from now, then one every second with no leeway. Stalls are
  // therefore judged at whole seconds: with a 5 s `stallTimeout`, a last buffer at 2 s is first
  // judged stalled by the tick at 7 s.
  watchdog_->schedule(dispatch::after(second), second, dispatch::Duration(0));
  watchdog_->resume();
}

void SystemAudioCapture::stopWatchdog() {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!watchdog_) return;
  // Swapping in an empty handler before cancelling drops the captured weak pointer along with the
  // timer.
  watchdog_->setHandler([] {});
  watchdog_->cancel();
  watchdog_.reset();
}

void SystemAudioCapture::tick() {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!running_) return;
  const std::uint64_t now = MonotonicClock::nowNs();
  // While a rebuild is pending, the tick does nothing unless `abandonStaleRestart` gives up on it.
  // In that case the same tick goes on and may launch a fresh rebuild at once.
  if (restartInProgress_ && !abandonStaleRestart(now)) return;
  takeInBuffers();
  // The last buffer's time is preferred. A stack that never delivered is timed from its start, and
  // with neither time set no restart happens.
  const std::optional<std::uint64_t> reference = lastBufferAt_ ? lastBufferAt_ : startedAt_;
  if (!reference || now - *reference < ns(stallTimeout)) return;
  if (restartCount_ >= restartMaxCount) return;
  // For example, with a 5 s `stallTimeout` and a 15 s `restartMinInterval`, a silent stack rebuilt
  // at 5 s gets a new `startedAt_` there. It is stalled again from 10 s, but the next rebuild
  // waits until 20 s.
  if (lastRestartAt_ && now - *lastRestartAt_ < ns(restartMinInterval)) return;
  restartCount_ += 1;
  beginRestart(kStallReason);
}

bool SystemAudioCapture::abandonStaleRestart(std::uint64_t now) {
  ASSERT_ON_QUEUE(controlQueue_);
  // The abandon timer counts from `lastRestartAt_`, which `launchRebuild` sets.
  if (!lastRestartAt_ || now - *lastRestartAt_ < ns(restartAbandonAfter)) return false;
  // Only one hung rebuild is abandoned at a time. While its generation is held, a second rebuild
  // that hangs is waited for rather than abandoned.
  if (abandonedRebuild_) return false;
  // Its platform calls hang: whatever it yields later is stale and torn down.
  abandonedRebuild_ = generation_;
  // With the generation moved on, the hung rebuild's eventual result fails the generation check in
  // `finishRestart` and is torn down.
  generation_ += 1;
  feedGeneration_ = -1;
  restartInProgress_ = false;
  emitter_->diag().log("system audio restart abandoned: no result after 30s");
  return true;
}

// Called for every rebuild that reports back; the mark clears only when the abandoned one finally
// returns.
void SystemAudioCapture::noteRebuildEnded(std::int64_t expected) {
  ASSERT_ON_QUEUE(controlQueue_);
  if (abandonedRebuild_ == expected) abandonedRebuild_.reset();
}

// ---- the platform's notices ----------------------------------------------------------------

void SystemAudioCapture::listen() {
  ASSERT_ON_QUEUE(controlQueue_);
  std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
  // A single block serves both selectors; it is registered on the control queue, so `heard` runs
  // there.
  listener_ = makePropertyListenerBlock(
      [weak](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
        if (auto self = weak.lock()) self->heard(count, addresses);
      });
  for (AudioObjectPropertySelector selector :
       {kAudioHardwarePropertyProcessObjectList, kAudioHardwarePropertyServiceRestarted}) {
    const OSStatus status = hal().addPropertyListenerBlock(
        kAudioObjectSystemObject, propertyAddress(selector), controlQueue_, listener_);
    // A failed registration is only logged; the capture keeps running without that notice.
    if (status != 0)
      emitter_->diag().log("system audio: listener " + fourCharText(selector) + " → " +
                           describeStatus(status));
  }
}

void SystemAudioCapture::stopListening() {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!listener_) return;
  // A failure has no remedy: the service that held the registration is gone.
  for (AudioObjectPropertySelector selector :
       {kAudioHardwarePropertyProcessObjectList, kAudioHardwarePropertyServiceRestarted})
    (void)hal().removePropertyListenerBlock(kAudioObjectSystemObject, propertyAddress(selector),
                                            controlQueue_, listener_);
  listener_.reset();
}

// One notice may carry several addresses, and each is handled in turn.
void SystemAudioCapture::heard(std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
  ASSERT_ON_QUEUE(controlQueue_);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (addresses[i].mSelector == kAudioHardwarePropertyServiceRestarted) serviceRestarted();
    if (addresses[i].mSelector == kAudioHardwarePropertyProcessObjectList) relistExcluded();
  }
}

void SystemAudioCapture::relistExcluded() {
  ASSERT_ON_QUEUE(controlQueue_);
  // Nothing is done with no stack, including during a rebuild, since `launchRebuild` clears
  // `stack_`. Nothing is done either when no PIDs are to be excluded.
  if (!running_ || !stack_ || excludedPIDs_.empty()) return;
  std::vector<AudioObjectID> objects = AudioDevices::processObjectsToExclude(excludedPIDs_);
  // Setting an unchanged list is skipped. On failure `stack_->excluded` keeps the old list, so the
  // next notice tries again.
  if (objects == stack_->excluded) return;
  const OSStatus status = tap_stack::setExcluded(stack_->resources.tapID, objects, tapName_);
  if (status != 0) {
    emitter_->diag().log("system audio: tap exclusions → " + describeStatus(status));
    return;
  }
  emitter_->diag().log("system audio: processes excluded from the tap: " +
                       std::to_string(objects.size()));
  stack_->excluded = std::move(objects);
}

void SystemAudioCapture::serviceRestarted() {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!running_) return;
  // A restart noticed mid-rebuild is remembered, and `finishRestart` launches another rebuild as
  // soon as the current one ends.
  if (restartInProgress_)
    restartWanted_ = true;
  else
    beginRestart(kServiceReason);
}

// ---- rebuilds ------------------------------------------------------------------------------

void SystemAudioCapture::beginRestart(const std::string& reason) {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!running_ || restartInProgress_) return;
  emitter_->sourceUnavailable(Track::system, "пересбор стека системного звука: " + reason);
  writer_->setLive(false);
  launchRebuild();
}

// `lastRestartAt_` feeds both the minimum interval in `tick` and the abandon timer.
void SystemAudioCapture::launchRebuild() {
  ASSERT_ON_QUEUE(controlQueue_);
  restartInProgress_ = true;
  lastRestartAt_ = MonotonicClock::nowNs();
  Resources old = stack_ ? stack_->resources : Resources{};
  // The control queue drops the old stack at once; its resources are torn down by the rebuild,
  // before the new stack is built.
  stack_.reset();
  generation_ += 1;
  const std::int64_t expected = generation_;
  feedGeneration_ = expected;
  std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
  rebuildQueue()->async([weak, old, expected] { rebuild(weak, old, expected); });
}

void SystemAudioCapture::rebuild(const std::weak_ptr<SystemAudioCapture>& weak, Resources old,
                                 std::int64_t expected) {
  // The old stack goes first, even if the capture is already gone, so no stale tap outlives it.
  if (!old.empty()) tap_stack::teardown(old, true);
  std::shared_ptr<SystemAudioCapture> self = weak.lock();
  if (!self) return;
  std::optional<RebuildResult> result;
  try {
    Stack stack = self->buildStack(expected);
    // If the generation moved on or `startDevice` throws, `pending`'s destructor tears the new
    // stack down without a stop. It is released only after a successful start.
    tap_stack::PendingStack pending;
    *pending = stack.resources;
    if (self->rebuildStillWanted(expected)) {
      tap_stack::startDevice(stack.resources);
      pending.release();
      result = std::move(stack);
    }
  } catch (const CaptureError& error) {
    result = error;
  }
  // A rebuild that lost to a stop or a newer rebuild has torn its stack down.
  self->controlQueue_->async([self, result = std::move(result), expected]() mutable {
    self->noteRebuildEnded(expected);
    if (result) self->finishRestart(std::move(*result), expected);
  });
}

bool SystemAudioCapture::rebuildStillWanted(std::int64_t expected) {
  bool wanted = false;
  // This blocks on the control queue, so it is only called from the rebuild queue.
  controlQueue_->sync([&] { wanted = running_ && generation_ == expected; });
  return wanted;
}

void SystemAudioCapture::finishRestart(RebuildResult result, std::int64_t expected) {
  ASSERT_ON_QUEUE(controlQueue_);
  Stack* stack = std::get_if<Stack>(&result);
  // A result from a stale generation skips all of this and is torn down below as a started stack.
  if (generation_ == expected) {
    restartInProgress_ = false;
    if (running_ && std::exchange(restartWanted_, false)) {
      // Built, or failed, against the service that has restarted since.
      if (stack) stack_ = std::move(*stack);
      launchRebuild();
      return;
    }
    // A failed rebuild leaves the track lost and `restartInProgress_` false, so the watchdog may
    // try again after the minimum interval.
    if (!stack) {
      emitter_->diag().log("system audio restart failed: " +
                           std::get<CaptureError>(result).description());
      return;
    }
    if (running_) {
      stack_ = std::move(*stack);
      // The stall clock restarts now rather than from the old stack's last buffer.
      startedAt_ = MonotonicClock::nowNs();
      lastBufferAt_.reset();
      writer_->setLive(true);
      emitter_->sourceRecovered(Track::system, "системный звук снова пишется");
      // The process list may have changed while the stack was built.
      relistExcluded();
      return;
    }
  }
  if (stack) tearDownInBackground(stack->resources, true);
}

void SystemAudioCapture::tearDownInBackground(Resources stack, bool started) {
  rebuildQueue()->async([stack, started] { tap_stack::teardown(stack, started); });
}
