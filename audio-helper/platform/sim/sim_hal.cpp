// The simulated machine's object world: devices, process objects, the
// system object's lists and defaults, and the property queries and
// listeners on them.
#include "audio-helper/platform/sim/sim_hal.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio-helper/platform/sim/sim_hal_records.h"

namespace platform::sim {

// ---- construction ---------------------------------------------------------

SimHal::SimHal() : tapFormat_(floatPCMFormat(48000, 2)) {}

// Cancels the timer of every registered I/O callback, so no further cycles are scheduled for it.
SimHal::~SimHal() {
  for (auto& [id, proc] : ioProcs_)
    if (proc->timer) proc->timer->cancel();
}

// ---- the world --------------------------------------------------------------

AudioObjectID SimHal::allocateIDLocked() { return nextID_++; }

// Discards whatever stream IDs the passed device carried and hands out fresh ones, one per stream,
// inputs first. For example, inputs {1} and outputs {2,2} with nextID_ at 1000 get 1000, then 1001
// and 1002.
void SimHal::assignStreamIDsLocked(SimDevice& device) {
  for (AudioObjectID id : device.inputStreamIDs) streams_.erase(id);
  for (AudioObjectID id : device.outputStreamIDs) streams_.erase(id);
  device.inputStreamIDs.clear();
  device.outputStreamIDs.clear();
  for (std::size_t i = 0; i < device.inputStreams.size(); ++i) {
    device.inputStreamIDs.push_back(allocateIDLocked());
    streams_.insert(device.inputStreamIDs.back());
  }
  for (std::size_t i = 0; i < device.outputStreams.size(); ++i) {
    device.outputStreamIDs.push_back(allocateIDLocked());
    streams_.insert(device.outputStreamIDs.back());
  }
}

// The world changes all follow one pattern: change state and collect the listener posts under the
// lock, then run them after the lock is released. This keeps the lock a leaf.
void SimHal::addDevice(SimDevice device) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    // An explicit ID at or above nextID_ pushes allocation past it. For example, device 2000 makes
    // its own streams start at 2001, so created objects never collide with it.
    if (device.id >= nextID_) nextID_ = device.id + 1;
    assignStreamIDsLocked(device);
    // Re-adding an ID replaces the device but keeps its place in the device list; the list
    // listeners fire either way.
    if (!devices_.count(device.id)) deviceOrder_.push_back(device.id);
    devices_[device.id] = std::move(device);
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  }
  post(std::move(notes));
}

void SimHal::removeDevice(AudioObjectID id) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    auto it = devices_.find(id);
    // An unknown ID changes nothing and notifies no one.
    if (it == devices_.end()) return;
    for (AudioObjectID stream : it->second.inputStreamIDs) streams_.erase(stream);
    for (AudioObjectID stream : it->second.outputStreamIDs) streams_.erase(stream);
    devices_.erase(it);
    deviceOrder_.erase(std::remove(deviceOrder_.begin(), deviceOrder_.end(), id),
                       deviceOrder_.end());
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  }
  post(std::move(notes));
}

void SimHal::setDefaultInputDevice(AudioObjectID id) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    // Setting the current default again is a no-op with no notification; the same holds for the
    // output default below.
    if (defaultInput_ == id) return;
    defaultInput_ = id;
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  post(std::move(notes));
}

void SimHal::setDefaultOutputDevice(AudioObjectID id) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    if (defaultOutput_ == id) return;
    defaultOutput_ = id;
    notes =
        notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }
  post(std::move(notes));
}

void SimHal::setNominalRate(AudioObjectID id, double rate) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    // The rates are compared exactly, so only a different value notifies the nominal-rate
    // listeners.
    if (it->second.nominalRate == rate) return;
    it->second.nominalRate = rate;
    notes = notificationsLocked(id, kAudioDevicePropertyNominalSampleRate);
  }
  post(std::move(notes));
}

// No listener fires; the new signal is only read by later I/O cycles.
void SimHal::setSignal(AudioObjectID id, Signal signal) {
  dispatch::MutexLock guard(lock_);
  auto it = devices_.find(id);
  if (it != devices_.end()) it->second.signal = std::move(signal);
}

// Fires the overload listeners even for an ID that names no device. Nothing changes: the property
// still reads 0.
void SimHal::reportOverload(AudioObjectID id) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    notes = notificationsLocked(id, kAudioDeviceProcessorOverload);
  }
  post(std::move(notes));
}

void SimHal::addProcess(SimProcess process) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    if (process.id >= nextID_) nextID_ = process.id + 1;
    // Like addDevice, replacing a process keeps its position in the process list.
    if (!processes_.count(process.id)) processOrder_.push_back(process.id);
    processes_[process.id] = std::move(process);
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  }
  post(std::move(notes));
}

void SimHal::removeProcess(AudioObjectID id) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    // erase returns 0 for an unknown ID, which ends the call without notifying.
    if (!processes_.erase(id)) return;
    processOrder_.erase(std::remove(processOrder_.begin(), processOrder_.end(), id),
                        processOrder_.end());
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  }
  post(std::move(notes));
}

void SimHal::setProcessRunning(AudioObjectID id, bool input, bool output) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return;
    // Each flag fires only if it changed, and each has its own listeners. Input posts come before
    // output posts, and if neither flag changed the list stays empty.
    if (it->second.runningInput != input) {
      it->second.runningInput = input;
      notes = notificationsLocked(id, kAudioProcessPropertyIsRunningInput);
    }
    if (it->second.runningOutput != output) {
      it->second.runningOutput = output;
      auto more = notificationsLocked(id, kAudioProcessPropertyIsRunningOutput);
      notes.insert(notes.end(), more.begin(), more.end());
    }
  }
  post(std::move(notes));
}

void SimHal::setSystemSignal(Signal signal) {
  dispatch::MutexLock guard(lock_);
  systemSignal_ = std::move(signal);
}

void SimHal::setProcessOutput(AudioObjectID id, Signal output) {
  dispatch::MutexLock guard(lock_);
  auto it = processes_.find(id);
  if (it != processes_.end()) it->second.output = std::move(output);
}

// Builds the tap's signal in a fixed order: the system signal if set, then process outputs in
// process-list order. A process is included when being listed differs from the exclusive flag. For
// example, with processes 70 and 71 playing and the tap listing {70}, an exclusive tap hears
// system plus 71, and a non-exclusive tap hears system plus 70.
Signal SimHal::tapSignalLocked(const std::vector<AudioObjectID>& taps) const {
  // The first of the taps that still exists decides what is heard.
  const SimTap* tap = nullptr;
  for (AudioObjectID id : taps) {
    auto it = taps_.find(id);
    if (it != taps_.end()) {
      tap = &it->second;
      break;
    }
  }
  // With none of the taps alive, an empty Signal is returned.
  if (!tap) return {};
  std::vector<Signal> sources;
  if (systemSignal_) sources.push_back(systemSignal_);
  const auto& listed = tap->description.processes;
  for (AudioObjectID id : processOrder_) {
    // at() finds every entry because addProcess and removeProcess keep processOrder_ and
    // processes_ in step.
    const SimProcess& process = processes_.at(id);
    if (!process.output) continue;
    bool isListed = std::find(listed.begin(), listed.end(), id) != listed.end();
    if (isListed != tap->description.exclusive) sources.push_back(process.output);
  }
  return mix(std::move(sources));
}

// Only taps created afterwards take this format; existing taps keep theirs.
void SimHal::setTapFormat(AudioStreamBasicDescription format) {
  dispatch::MutexLock guard(lock_);
  tapFormat_ = format;
}

// Unlike the world changes, which match listeners by object and selector through
// notificationsLocked, this matches the full address.
void SimHal::notifyPropertyChanged(AudioObjectID object, AudioObjectPropertyAddress address) {
  std::vector<std::function<void()>> notes;
  {
    dispatch::MutexLock guard(lock_);
    notes = listeners_.postsFor(object, address);
  }
  post(std::move(notes));
}

std::optional<SimDevice> SimHal::device(AudioObjectID id) const {
  dispatch::MutexLock guard(lock_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

AudioObjectID SimHal::defaultInputDevice() const {
  dispatch::MutexLock guard(lock_);
  return defaultInput_;
}

AudioObjectID SimHal::defaultOutputDevice() const {
  dispatch::MutexLock guard(lock_);
  return defaultOutput_;
}

AudioObjectID SimHal::nextObjectID() const {
  dispatch::MutexLock guard(lock_);
  return nextID_;
}

// Only collects the closures; running them is left to post, after the lock is released.
std::vector<std::function<void()>> SimHal::notificationsLocked(
    AudioObjectID object, AudioObjectPropertySelector selector) {
  return listeners_.postsFor(object, selector);
}

// Runs the notifications in the order collected. It is static and takes no lock.
void SimHal::post(std::vector<std::function<void()>> notifications) {
  for (auto& note : notifications) note();
}

// Tries four keys and returns the first hit: this object and scope, this object and every scope,
// every object and this scope, then every object and every scope. A knob for one device therefore
// wins over one set for kEveryObject. The element plays no part in the key.
template <class T>
const T* SimHal::faultLocked(const std::map<FaultKey, T>& faults, AudioObjectID object,
                             const AudioObjectPropertyAddress& address) const {
  for (AudioObjectID o : {object, kEveryObject}) {
    for (AudioObjectPropertyScope s : {address.mScope, kEveryScope}) {
      auto it = faults.find({o, address.mSelector, s});
      if (it != faults.end()) return &it->second;
    }
  }
  return nullptr;
}

// Any entry in missing_ counts; the stored bool is not read.
bool SimHal::isMissingLocked(AudioObjectID object,
                             const AudioObjectPropertyAddress& address) const {
  return faultLocked(missing_, object, address) != nullptr;
}

// ---- property queries ----------------------------------------------------------

std::optional<HalPropertyValue> SimHal::valueLocked(
    AudioObjectID object, const AudioObjectPropertyAddress& address) const {
  // Only the main element answers; any other element reads as absent.
  if (address.mElement != kAudioObjectPropertyElementMain) return std::nullopt;
  const auto selector = address.mSelector;
  const auto scope = address.mScope;
  const bool global = scope == kAudioObjectPropertyScopeGlobal;
  const bool directional =
      scope == kAudioDevicePropertyScopeInput || scope == kAudioDevicePropertyScopeOutput;

  // The system object answers only in the global scope.
  if (object == kAudioObjectSystemObject) {
    if (!global) return std::nullopt;
    if (selector == kAudioHardwarePropertyDefaultInputDevice)
      return HalPropertyValue::fixed(defaultInput_);
    if (selector == kAudioHardwarePropertyDefaultOutputDevice)
      return HalPropertyValue::fixed(defaultOutput_);
    if (selector == kAudioHardwarePropertyDevices) return HalPropertyValue::list(deviceOrder_);
    if (selector == kAudioHardwarePropertyProcessObjectList)
      return HalPropertyValue::list(processOrder_);
    // A notice more than a value (`restartService`).
    if (selector == kAudioHardwarePropertyServiceRestarted) return HalPropertyValue::fixed(0u);
    return std::nullopt;
  }

  if (auto it = devices_.find(object); it != devices_.end()) {
    const SimDevice& d = it->second;
    // Stream configuration exists only in the input or output scope and follows the channel counts
    // of that direction.
    if (selector == kAudioDevicePropertyStreamConfiguration) {
      if (!directional) return std::nullopt;
      return HalPropertyValue::streamConfiguration(
          scope == kAudioDevicePropertyScopeInput ? d.inputStreams : d.outputStreams);
    }
    if (selector == kAudioDevicePropertyStreams) {
      if (scope == kAudioDevicePropertyScopeInput) return HalPropertyValue::list(d.inputStreamIDs);
      if (scope == kAudioDevicePropertyScopeOutput)
        return HalPropertyValue::list(d.outputStreamIDs);
      // In the global scope the streams list holds input stream IDs followed by output stream IDs.
      if (!global) return std::nullopt;
      std::vector<AudioObjectID> all = d.inputStreamIDs;
      all.insert(all.end(), d.outputStreamIDs.begin(), d.outputStreamIDs.end());
      return HalPropertyValue::list(all);
    }
    // Every remaining device property is global only.
    if (!global) return std::nullopt;
    if (selector == kAudioDevicePropertyDeviceUID) return HalPropertyValue::string(d.uid);
    if (selector == kAudioObjectPropertyName) return HalPropertyValue::string(d.name);
    if (selector == kAudioDevicePropertyTransportType) return HalPropertyValue::fixed(d.transport);
    if (selector == kAudioDevicePropertyNominalSampleRate)
      return HalPropertyValue::fixed(d.nominalRate);
    if (selector == kAudioDeviceProcessorOverload) return HalPropertyValue::fixed(std::uint32_t(0));
    // Present only on aggregates; any other device lacks it.
    if (selector == kAudioAggregateDevicePropertyFullSubDeviceList && d.aggregate)
      return HalPropertyValue::opaque();
    return std::nullopt;
  }

  if (auto it = processes_.find(object); it != processes_.end()) {
    if (!global) return std::nullopt;
    const SimProcess& p = it->second;
    if (selector == kAudioProcessPropertyPID) return HalPropertyValue::fixed(std::int32_t(p.pid));
    if (selector == kAudioProcessPropertyBundleID) return HalPropertyValue::string(p.bundleID);
    // The running flags read as 1 or 0 in a 32-bit value.
    if (selector == kAudioProcessPropertyIsRunningInput)
      return HalPropertyValue::fixed(std::uint32_t(p.runningInput ? 1 : 0));
    if (selector == kAudioProcessPropertyIsRunningOutput)
      return HalPropertyValue::fixed(std::uint32_t(p.runningOutput ? 1 : 0));
    return std::nullopt;
  }

  if (auto it = taps_.find(object); it != taps_.end()) {
    if (!global) return std::nullopt;
    if (selector == kAudioTapPropertyFormat) return HalPropertyValue::fixed(it->second.format);
    if (selector == kAudioObjectPropertyName)
      return HalPropertyValue::string(it->second.description.name);
    return std::nullopt;
  }
  // Stream objects exist, as existsLocked shows, but have no properties, so queries on them fail
  // as unknown properties.
  return std::nullopt;
}

bool SimHal::existsLocked(AudioObjectID object) const {
  return object == kAudioObjectSystemObject || devices_.count(object) || processes_.count(object) ||
         taps_.count(object) || streams_.count(object);
}

// Counts the query even when the answer is false. An unknown object yields false here rather than
// a bad-object error.
bool SimHal::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  dispatch::MutexLock guard(lock_);
  ++propertyQueries_;
  if (isMissingLocked(object, address)) return false;
  return valueLocked(object, address).has_value();
}

// The checks run in a fixed order: bad object, removed property, size fault, absent value, size
// override, then the real size. A size fault therefore beats an override, and an override applies
// only to a property that exists.
OSStatus SimHal::getPropertyDataSize(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     std::uint32_t& outDataSize) {
  dispatch::MutexLock guard(lock_);
  ++propertyQueries_;
  if (!existsLocked(object)) return kAudioHardwareBadObjectError;
  if (isMissingLocked(object, address)) return kAudioHardwareUnknownPropertyError;
  if (const OSStatus* status = faultLocked(sizeFaults_, object, address)) return *status;
  auto value = valueLocked(object, address);
  if (!value) return kAudioHardwareUnknownPropertyError;
  if (const std::uint32_t* size = faultLocked(sizeOverrides_, object, address)) {
    outDataSize = *size;
    return kAudioHardwareNoError;
  }
  outDataSize = value->size();
  return kAudioHardwareNoError;
}

// Size overrides do not affect reads; the value is delivered as far as ioDataSize allows.
OSStatus SimHal::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t& ioDataSize, void* outData) {
  dispatch::MutexLock guard(lock_);
  ++propertyQueries_;
  if (!existsLocked(object)) return kAudioHardwareBadObjectError;
  if (isMissingLocked(object, address)) return kAudioHardwareUnknownPropertyError;
  if (const OSStatus* status = faultLocked(readFaults_, object, address)) return *status;
  auto value = valueLocked(object, address);
  if (!value) return kAudioHardwareUnknownPropertyError;
  // Zeroes the bytes of this copy only; the world keeps its value.
  if (faultLocked(zeroAnswers_, object, address))
    std::fill(value->data.begin(), value->data.end(), std::uint8_t(0));
  return value->read(ioDataSize, outData);
}

OSStatus SimHal::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t& ioDataSize, StringRef& outData) {
  dispatch::MutexLock guard(lock_);
  ++propertyQueries_;
  if (!existsLocked(object)) return kAudioHardwareBadObjectError;
  if (isMissingLocked(object, address)) return kAudioHardwareUnknownPropertyError;
  if (const OSStatus* status = faultLocked(readFaults_, object, address)) return *status;
  auto value = valueLocked(object, address);
  if (!value) return kAudioHardwareUnknownPropertyError;
  const OSStatus status = value->readString(ioDataSize, outData);
  // The null reference replaces only a successful read; a failed read keeps its status and leaves
  // outData untouched.
  if (status == kAudioHardwareNoError && faultLocked(zeroAnswers_, object, address))
    outData = StringRef();
  return status;
}

// ---- listeners ---------------------------------------------------------------------

OSStatus SimHal::addPropertyListenerBlock(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          dispatch::QueuePtr queue,
                                          AudioObjectPropertyListenerBlock block) {
  // The gate is waited on before the lock is taken, so a hung registration does not block other
  // calls.
  waitAtGate(HalCall::addPropertyListener);
  dispatch::MutexLock guard(lock_);
  // Taking a call fault uses it up. A fault whose status is zero is consumed but lets the call go
  // on.
  if (auto fault = takeCallFaultLocked(HalCall::addPropertyListener); fault && fault->status)
    return fault->status;
  // A missing queue, or a block that is null or empty, is refused before the object is looked at.
  if (!queue || !block || !*block) return kAudioHardwareIllegalOperationError;
  if (!existsLocked(object)) return kAudioHardwareBadObjectError;
  // A listener can only be registered for a property that answers at that address.
  if (isMissingLocked(object, address) || !valueLocked(object, address))
    return kAudioHardwareUnknownPropertyError;
  // A refusal is checked last, so a bad object or a missing property still reports its own error.
  if (const OSStatus* status = faultLocked(listenerRefusals_, object, address)) return *status;
  listeners_.add({object, address, std::move(queue), std::move(block)});
  return kAudioHardwareNoError;
}

OSStatus SimHal::removePropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             dispatch::QueuePtr queue,
                                             AudioObjectPropertyListenerBlock block) {
  waitAtGate(HalCall::removePropertyListener);
  dispatch::MutexLock guard(lock_);
  if (auto fault = takeCallFaultLocked(HalCall::removePropertyListener); fault && fault->status)
    return fault->status;
  // Matching is left to listeners_ and does not check that the object still exists. A registration
  // that cannot be found yields kAudioHardwareIllegalOperationError.
  return listeners_.remove({object, address, std::move(queue), std::move(block)})
             ? kAudioHardwareNoError
             : kAudioHardwareIllegalOperationError;
}

}  // namespace platform::sim
