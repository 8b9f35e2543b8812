/*
 * Keeps two things for each of the input and output roles: the facts of its current default
 * device, and Core Audio listeners on that device. Listener blocks and a one-minute timer all run
 * on the watch's serial queue. start registers the system and device listeners. A default-device
 * notice calls attach, which drops the role's old device listeners before reading the new facts
 * and registering again. Rate changes and default-output changes go through emit, which throttles
 * per key and counts lines per budget. Overloads are only counted, and summaryTick or stop writes
 * them. stop sets the shared flag first, so emit writes nothing afterwards, and then posts the
 * listener removal.
 */
#include "audio-helper/audio/device-watch/device_watch.h"

#include <utility>

#include "audio-helper/audio/devices/audio_devices.h"
#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/dispatch/queue_check.h"

using namespace platform;

namespace {

// Input comes first, so start registers input's listeners and lists its failures before output's.
constexpr DeviceWatch::Role kRoles[] = {DeviceWatch::Role::input, DeviceWatch::Role::output};

AudioObjectPropertySelector defaultDeviceSelector(DeviceWatch::Role role) {
  return role == DeviceWatch::Role::input ? kAudioHardwarePropertyDefaultInputDevice
                                          : kAudioHardwarePropertyDefaultOutputDevice;
}

// Shows an unknown value as "?", as in "outputRate=?".
std::string numberOrUnknown(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "?";
}

// The number of lines each budget allows: the twentieth line written on a budget takes the last
// unit and carries kCapSuffix.
constexpr std::int64_t kLinesPerBudget = 20;

// Removes one registration. A failure has no remedy and no reader: the
// object is gone (and its listeners with it), or the watch is moving on or
// stopping.
void removeListener(const DeviceWatch::Listener& l, const dispatch::QueuePtr& queue) {
  (void)hal().removePropertyListenerBlock(l.object, l.address, queue, l.block);
}

}  // namespace

const char* DeviceWatch::roleName(Role role) { return role == Role::input ? "input" : "output"; }

// lastSummaryAt starts at construction, so a stop before the first summary counts its seconds from
// here, not from start.
DeviceWatch::DeviceWatch(std::shared_ptr<DiagnosticChannel> diag)
    : diag(std::move(diag)),
      queue(dispatch::makeSerialQueue("audio-helper.device-watch")),
      lastSummaryAt(MonotonicClock::nowNs()),
      linesLeft{{Budget::events, kLinesPerBudget}, {Budget::overload, kLinesPerBudget}} {}

void DeviceWatch::start() {
  // The watch is held strongly until the body runs, and the stopped check makes a stop that lands
  // first skip all registration.
  queue->async([self = shared_from_this()] {
    ASSERT_ON_QUEUE(self->queue);
    {
      dispatch::MutexLock guard(self->lock);
      if (self->stopped) return;
    }
    std::vector<std::string> failures;
    // For each role the system listener comes first, then the device's facts and listeners, and
    // this fixes both the registration order and the failure order.
    for (Role role : kRoles) {
      self->addSystemListener(role, failures);
      self->attach(role, AudioDevices::defaultDeviceID(defaultDeviceSelector(role)), failures);
    }
    self->startSummaryTimer();
    // Failures are written before the start line.
    self->reportFailures(failures);

    std::optional<Facts> input, output;
    {
      dispatch::MutexLock guard(self->lock);
      // A stop during registration drops the start line. The removal that stop posts runs after
      // this block on the serial queue, so the listeners just added are still removed.
      if (self->stopped) return;
      if (auto it = self->facts.find(Role::input); it != self->facts.end()) input = it->second;
      if (auto it = self->facts.find(Role::output); it != self->facts.end()) output = it->second;
    }
    // Written directly rather than through emit, so it spends no budget and is not throttled.
    self->diag->log("devices at start: input=" + (input ? input->transport : "none") +
                    " deviceRate=" + (input ? numberOrUnknown(input->rateHz) : "?") + " " +
                    "output=" + (output ? output->transport : "none") +
                    " outputRate=" + (output ? numberOrUnknown(output->rateHz) : "?") + " " +
                    "outputChannels=" + (output ? numberOrUnknown(output->channels) : "?"));
  });
}

void DeviceWatch::addSystemListener(Role role, std::vector<std::string>& failures) {
  ASSERT_ON_QUEUE(queue);
  const auto address = propertyAddress(defaultDeviceSelector(role));
  // A system object without this property is skipped with no failure entry.
  if (!hal().hasProperty(kAudioObjectSystemObject, address)) return;
  std::weak_ptr<DeviceWatch> weak = weak_from_this();
  // The block holds the watch weakly, so a registration never keeps a released watch alive.
  auto block =
      makePropertyListenerBlock([weak, role](std::uint32_t, const AudioObjectPropertyAddress*) {
        if (auto self = weak.lock()) self->defaultDeviceChanged(role);
      });
  OSStatus status = hal().addPropertyListenerBlock(kAudioObjectSystemObject, address, queue, block);
  if (status != 0) {
    // The entry reads "default.input → <status>" or "default.output → <status>".
    failures.push_back(std::string("default.") + roleName(role) + " → " + describeStatus(status));
    return;
  }
  // Only registrations that succeeded are stored, so removal never touches a refused listener.
  systemListeners.push_back(Listener{kAudioObjectSystemObject, address, std::move(block)});
}

// Returns empty in two cases: when the device lacks the property (with no entry) and when
// registration is refused (with a failure entry). Callers keep only what comes back.
std::optional<DeviceWatch::Listener> DeviceWatch::addDeviceListener(
    std::uint32_t device, AudioObjectPropertySelector selector, const std::string& label,
    AudioObjectPropertyListenerFunction fn, std::vector<std::string>& failures) {
  ASSERT_ON_QUEUE(queue);
  const auto address = propertyAddress(selector);
  if (!hal().hasProperty(device, address)) return std::nullopt;
  auto block = makePropertyListenerBlock(std::move(fn));
  OSStatus status = hal().addPropertyListenerBlock(device, address, queue, block);
  if (status != 0) {
    failures.push_back(label + " → " + describeStatus(status));
    return std::nullopt;
  }
  return Listener{device, address, std::move(block)};
}

void DeviceWatch::attach(Role role, std::optional<std::uint32_t> device,
                         std::vector<std::string>& failures) {
  ASSERT_ON_QUEUE(queue);
  // The old device's listeners go first, so a role never listens to two devices at once.
  if (auto it = deviceListeners.find(role); it != deviceListeners.end()) {
    for (const Listener& l : it->second) removeListener(l, queue);
    deviceListeners.erase(it);
  }

  // Facts are read before the lock is taken, which keeps the Core Audio reads outside it.
  std::optional<Facts> known;
  if (device) {
    Facts f;
    f.deviceID = *device;
    f.transport = AudioDevices::transportClass(AudioDevices::transportType(*device));
    f.rateHz = AudioDevices::nominalRate(*device);
    // Channels are read only for output, so input facts always leave channels empty.
    if (role == Role::output)
      f.channels = AudioDevices::channelCount(*device, kAudioDevicePropertyScopeOutput);
    known = std::move(f);
  }
  {
    dispatch::MutexLock guard(lock);
    // No device means no facts for the role, and knownInputRate and knownOutputSummary then return
    // empty.
    if (known)
      facts[role] = *known;
    else
      facts.erase(role);
  }
  if (!device) return;

  const std::uint32_t id = *device;
  std::weak_ptr<DeviceWatch> weak = weak_from_this();
  std::vector<Listener> kept;
  if (auto l = addDeviceListener(
          id, kAudioDevicePropertyNominalSampleRate, std::string(roleName(role)) + ".rate",
          [weak, role, id](std::uint32_t, const AudioObjectPropertyAddress*) {
            if (auto self = weak.lock()) self->rateChanged(role, id);
          },
          failures))
    kept.push_back(std::move(*l));
  if (auto l = addDeviceListener(
          id, kAudioDeviceProcessorOverload, std::string(roleName(role)) + ".overload",
          [weak, role](std::uint32_t, const AudioObjectPropertyAddress*) {
            if (auto self = weak.lock()) self->overloaded(role);
          },
          failures))
    kept.push_back(std::move(*l));
  // Stored even when empty, replacing the entry erased above.
  deviceListeners[role] = std::move(kept);
}

void DeviceWatch::defaultDeviceChanged(Role role) {
  ASSERT_ON_QUEUE(queue);
  {
    dispatch::MutexLock guard(lock);
    if (stopped) return;
  }
  // The new default is read outside the lock and compared with the stored ID, so a notice that
  // leaves the device unchanged returns here.
  std::optional<std::uint32_t> newID = AudioDevices::defaultDeviceID(defaultDeviceSelector(role));
  std::optional<std::uint32_t> oldID;
  {
    dispatch::MutexLock guard(lock);
    if (auto it = facts.find(role); it != facts.end()) oldID = it->second.deviceID;
  }
  if (newID == oldID) return;

  std::vector<std::string> failures;
  attach(role, newID, failures);
  reportFailures(failures);

  // Only an output change writes a line; an input change moves its listeners silently.
  if (role != Role::output) return;
  std::optional<Facts> output;
  {
    dispatch::MutexLock guard(lock);
    if (auto it = facts.find(Role::output); it != facts.end()) output = it->second;
  }
  // Spends from the events budget, which it shares with the rate lines, but is throttled under its
  // own "output-changed" key.
  emit("output-changed", Budget::events,
       "default output changed: output=" + (output ? output->transport : "none") +
           " rate=" + (output ? numberOrUnknown(output->rateHz) : "?") + " " +
           "channels=" + (output ? numberOrUnknown(output->channels) : "?"));
}

void DeviceWatch::rateChanged(Role role, std::uint32_t device) {
  ASSERT_ON_QUEUE(queue);
  std::optional<std::int64_t> newRate = AudioDevices::nominalRate(device);
  std::optional<std::int64_t> oldRate;
  {
    dispatch::MutexLock guard(lock);
    auto it = facts.find(role);
    // A queued notice from a former device, or one whose rate did not change, writes nothing.
    if (it == facts.end() || it->second.deviceID != device) return;
    if (it->second.rateHz == newRate) return;
    oldRate = it->second.rateHz;
    // The fact is updated before emit, so it follows every change even when the throttle or the
    // budget drops the line.
    it->second.rateHz = newRate;
  }
  emit(std::string("rate-") + roleName(role), Budget::events,
       std::string("device rate changed: ") + roleName(role) + " " + numberOrUnknown(oldRate) +
           "→" + numberOrUnknown(newRate));
}

void DeviceWatch::overloaded(Role role) {
  ASSERT_ON_QUEUE(queue);
  dispatch::MutexLock guard(lock);
  // Only counted here; summaryTick or stop writes the counts.
  overloads[role] += 1;
}

void DeviceWatch::startSummaryTimer() {
  ASSERT_ON_QUEUE(queue);
  auto timer = dispatch::makeTimerSource(queue);
  std::weak_ptr<DeviceWatch> weak = weak_from_this();
  timer->setHandler([weak] {
    if (auto self = weak.lock()) self->summaryTick();
  });
  // Fires one interval after start and then every interval, with no leeway.
  timer->schedule(dispatch::after(summaryInterval), summaryInterval, dispatch::Duration(0));
  summaryTimer = timer;
  timer->resume();
}

void DeviceWatch::summaryTick() {
  ASSERT_ON_QUEUE(queue);
  std::int64_t input = 0, output = 0;
  {
    dispatch::MutexLock guard(lock);
    if (auto it = overloads.find(Role::input); it != overloads.end()) input = it->second;
    if (auto it = overloads.find(Role::output); it != overloads.end()) output = it->second;
    // The counts and lastSummaryAt reset on every tick, even when nothing is written, so stop
    // reports only the overloads since the last tick.
    overloads.clear();
    lastSummaryAt = MonotonicClock::nowNs();
  }
  if (input > 0 || output > 0)
    emit("overload", Budget::overload,
         "HAL overload за минуту: input " + std::to_string(input) + ", output " +
             std::to_string(output));
}

void DeviceWatch::emit(const std::string& key, Budget budget, const std::string& message) {
  ASSERT_ON_QUEUE(queue);
  {
    dispatch::MutexLock guard(lock);
    if (stopped) return;
    // A spent budget returns before the throttle is called, so the key's throttle window is left
    // untouched.
    if (linesLeft[budget] < 1) return;
  }
  // The budget is spent inside the producer, so a line the throttle drops
  // costs nothing.
  diag->throttled("device-watch-" + key, lineInterval, [&] {
    std::int64_t left = 0;
    {
      dispatch::MutexLock guard(lock);
      takeBudgetLocked(budget);
      left = linesLeft[budget];
    }
    // Example: with one unit left, this line takes it, left becomes 0 and the line ends with
    // kCapSuffix; every later emit on that budget then returns at the budget check.
    return left < 1 ? message + kCapSuffix : message;
  });
}

// The caller must hold lock. Returns false and changes nothing when the budget is unknown or
// already spent.
bool DeviceWatch::takeBudgetLocked(Budget budget) {
  auto it = linesLeft.find(budget);
  if (it == linesLeft.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

void DeviceWatch::reportFailures(const std::vector<std::string>& failures) {
  ASSERT_ON_QUEUE(queue);
  if (failures.empty()) return;
  {
    dispatch::MutexLock guard(lock);
    // Only the first non-empty failure list is ever written; failures after later device changes
    // are dropped.
    if (registrationFailureLogged) return;
    registrationFailureLogged = true;
  }
  std::string joined;
  for (const std::string& failure : failures) {
    if (!joined.empty()) joined += ", ";
    joined += failure;
  }
  diag->log("device watch: подписка не удалась (" + joined + "), захват идёт как обычно");
}

void DeviceWatch::stop() {
  std::int64_t input = 0, output = 0;
  std::uint64_t now = 0, since = 0;
  bool granted = false;
  {
    dispatch::MutexLock guard(lock);
    // A second stop returns here and writes nothing.
    if (stopped) return;
    stopped = true;
    if (auto it = overloads.find(Role::input); it != overloads.end()) input = it->second;
    if (auto it = overloads.find(Role::output); it != overloads.end()) output = it->second;
    now = MonotonicClock::nowNs();
    since = lastSummaryAt;
    // The final line needs both non-zero counts and a budget unit; once the overload budget is
    // spent, the line is dropped.
    if (input > 0 || output > 0) granted = takeBudgetLocked(Budget::overload);
  }
  // Whole seconds by truncation: 59.999 s since the last summary gives 59.
  if (granted)
    diag->log("HAL overload за " + std::to_string((now - since) / 1'000'000'000ull) +
              " с до стопа: input " + std::to_string(input) + ", output " + std::to_string(output));
  // The removal runs on the queue after stop returns, and the captured pointer keeps the watch
  // alive until it finishes.
  queue->async([self = shared_from_this()] { self->removeListeners(); });
}

void DeviceWatch::removeListeners() {
  ASSERT_ON_QUEUE(queue);
  if (summaryTimer) {
    summaryTimer->setHandler([] {});
    summaryTimer->cancel();
    summaryTimer.reset();
  }
  for (Role role : kRoles) {
    if (auto it = deviceListeners.find(role); it != deviceListeners.end()) {
      for (const Listener& l : it->second) removeListener(l, queue);
      deviceListeners.erase(it);
    }
  }
  // System listeners are removed after every device listener.
  for (const Listener& l : systemListeners) removeListener(l, queue);
  systemListeners.clear();
}

std::optional<std::string> DeviceWatch::knownInputRate(std::uint32_t device) const {
  dispatch::MutexLock guard(lock);
  auto it = facts.find(Role::input);
  if (it == facts.end() || it->second.deviceID != device) return std::nullopt;
  return numberOrUnknown(it->second.rateHz);
}

std::optional<std::string> DeviceWatch::knownOutputSummary() const {
  dispatch::MutexLock guard(lock);
  auto it = facts.find(Role::output);
  if (it == facts.end()) return std::nullopt;
  return "output=" + it->second.transport + " outputRate=" + numberOrUnknown(it->second.rateHz) +
         " outputChannels=" + numberOrUnknown(it->second.channels);
}
