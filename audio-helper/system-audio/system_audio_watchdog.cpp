// Keeping the system-audio stack alive: the stall watchdog, rebuilds fenced
// by generation, and stop.
#include <utility>

#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/system-audio/system_audio_capture.h"

using namespace platform;

namespace {

// The reason tick passes to beginRestart, which sends it in the source-unavailable event after a
// fixed prefix.
constexpr const char* kStallReason = "no audio buffers for 5s (watchdog)";

// Turns a chrono duration into a raw nanosecond count, so it can be compared with differences of
// MonotonicClock::nowNs readings.
std::uint64_t ns(std::chrono::nanoseconds d) { return std::uint64_t(d.count()); }

// Rebuilds and background teardowns run on this global queue, so platform calls that block or hang
// never hold up the control queue.
dispatch::QueuePtr rebuildQueue() { return dispatch::globalQueue(dispatch::Qos::userInitiated); }

}  // namespace

// ---- stop ------------------------------------------------------------------------------

void SystemAudioCapture::stop() {
  controlQueue_->sync([this] { stopOnQueue(); });
  // The cycles the stopped stack delivered are written before the caller
  // goes on (it flushes the writer next), like the microphone's tail: first
  // those still on the sample queue, then the output jobs they posted.
  sampleQueue_->sync([] {});
  outputQueue_->sync([] {});
}

void SystemAudioCapture::stopOnQueue() {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!running_) return;
  // Bumping the generation makes an in-flight rebuild fail rebuildStillWanted or the generation
  // check in finishRestart, so its stack is torn down instead of installed.
  running_ = false;
  restartInProgress_ = false;
  generation_ += 1;
  // `feedGeneration_` stays: the buffers already queued count (see `stop`).
  writer_->setLive(false);
  // The timer goes before the stack, so no tick can begin a restart while it is being torn down.
  stopWatchdog();
  if (stack_) {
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
  // Cancels any earlier timer first, so a repeated start leaves a single timer firing.
  stopWatchdog();
  watchdog_ = dispatch::makeTimerSource(controlQueue_);
  // The handler holds only a weak pointer: the timer does not keep the capture alive, and it ticks
  // only while the capture exists.
  std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
  watchdog_->setHandler([weak] {
    if (auto self = weak.lock()) self->tick();
  });
  const auto second = std::chrono::seconds(1);
  // First fire one second from now, then every second, with no leeway.
  watchdog_->schedule(dispatch::after(second), second, dispatch::Duration(0));
  watchdog_->resume();
}

void SystemAudioCapture::stopWatchdog() {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!watchdog_) return;
  // Swapping in an empty handler before cancel drops the closure, and its weak pointer, at once.
  watchdog_->setHandler([] {});
  watchdog_->cancel();
  watchdog_.reset();
}

void SystemAudioCapture::tick() {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!running_) return;
  const std::uint64_t now = MonotonicClock::nowNs();
  // While a rebuild is out, the tick does nothing unless abandonStaleRestart gives that rebuild
  // up; then the stall check runs in the same tick.
  if (restartInProgress_ && !abandonStaleRestart(now)) return;
  takeInBuffers();
  // Before the first buffer, the stall is measured from the start time instead.
  const std::optional<std::uint64_t> reference = lastBufferAt_ ? lastBufferAt_ : startedAt_;
  if (!reference || now - *reference < ns(stallTimeout)) return;
  // A restart needs three things: a stall of at least stallTimeout, fewer than restartMaxCount
  // restarts so far, and restartMinInterval since the last one.
  if (restartCount_ >= restartMaxCount) return;
  if (lastRestartAt_ && now - *lastRestartAt_ < ns(restartMinInterval)) return;
  restartCount_ += 1;
  beginRestart(kStallReason);
}

bool SystemAudioCapture::abandonStaleRestart(std::uint64_t now) {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!lastRestartAt_ || now - *lastRestartAt_ < ns(restartAbandonAfter)) return false;
  // Only one hung rebuild is abandoned at a time. While its mark is set, restartInProgress_ stays
  // true and ticks keep waiting.
  if (abandonedRebuild_) return false;
  // Its platform calls hang: whatever it yields later is stale and torn down.
  abandonedRebuild_ = generation_;
  generation_ += 1;
  // Unlike stopOnQueue, the feed generation is cleared too. It no longer names the abandoned
  // rebuild's generation, which beginRestart had set it to.
  feedGeneration_ = -1;
  restartInProgress_ = false;
  emitter_->diag().log("system audio restart abandoned: no result after 30s");
  return true;
}

void SystemAudioCapture::noteRebuildEnded(std::int64_t expected) {
  ASSERT_ON_QUEUE(controlQueue_);
  // A newer rebuild ending leaves the mark of the abandoned one in place.
  if (abandonedRebuild_ == expected) abandonedRebuild_.reset();
}

// ---- rebuilds ------------------------------------------------------------------------------

void SystemAudioCapture::beginRestart(const std::string& reason) {
  ASSERT_ON_QUEUE(controlQueue_);
  // At most one rebuild is in flight at a time.
  if (!running_ || restartInProgress_) return;
  restartInProgress_ = true;
  lastRestartAt_ = MonotonicClock::nowNs();
  emitter_->sourceUnavailable(Track::system, "пересбор стека системного звука: " + reason);
  writer_->setLive(false);
  // The old resources are copied out before the stack is dropped; they are torn down on the
  // rebuild queue, not here.
  Resources old = stack_ ? stack_->resources : Resources{};
  stack_.reset();
  generation_ += 1;
  const std::int64_t expected = generation_;
  feedGeneration_ = expected;
  std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
  rebuildQueue()->async([weak, old, expected] { rebuild(weak, old, expected); });
}

void SystemAudioCapture::rebuild(const std::weak_ptr<SystemAudioCapture>& weak, Resources old,
                                 std::int64_t expected) {
  // The old stack is torn down even when the capture is already gone.
  if (!old.empty()) tap_stack::teardown(old, true);
  std::shared_ptr<SystemAudioCapture> self = weak.lock();
  if (!self) return;
  std::optional<RebuildResult> result;
  try {
    // A CaptureError from building or starting is carried back as the result instead of a stack.
    Stack stack = self->buildStack(expected);
    tap_stack::PendingStack pending;
    *pending = stack.resources;
    if (self->rebuildStillWanted(expected)) {
      tap_stack::startDevice(stack.resources);
      // Release comes only after startDevice returns. A rebuild that is no longer wanted, or a
      // startDevice that throws, leaves the resources in pending.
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
  // running_ and generation_ are read on the control queue, where every write to them happens.
  controlQueue_->sync([&] { wanted = running_ && generation_ == expected; });
  return wanted;
}

void SystemAudioCapture::finishRestart(RebuildResult result, std::int64_t expected) {
  ASSERT_ON_QUEUE(controlQueue_);
  Stack* stack = std::get_if<Stack>(&result);
  if (generation_ == expected) {
    restartInProgress_ = false;
    // A failed rebuild only clears the in-progress flag, so a later tick may retry within the
    // restart limits.
    if (!stack) {
      emitter_->diag().log("system audio restart failed: " +
                           std::get<CaptureError>(result).description());
      return;
    }
    if (running_) {
      stack_ = std::move(*stack);
      // The stall clock restarts from now and old buffer times are dropped; otherwise the next
      // tick could measure a stall from the old stack's last buffer.
      startedAt_ = MonotonicClock::nowNs();
      lastBufferAt_.reset();
      writer_->setLive(true);
      emitter_->sourceRecovered(Track::system, "системный звук снова пишется");
      return;
    }
  }
  // A stack built for an outdated generation was already started, so it is torn down as started.
  if (stack) tearDownInBackground(stack->resources, true);
}

void SystemAudioCapture::tearDownInBackground(Resources stack, bool started) {
  rebuildQueue()->async([stack, started] { tap_stack::teardown(stack, started); });
}
