#include "audio-helper/platform/sim/sim_hal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "audio-helper/platform/host_clock.h"

namespace platform::sim {

namespace {

template <class T>
std::vector<std::uint8_t> bytesOf(const T& value) {
  std::vector<std::uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

std::vector<std::uint8_t> bytesOfIDs(const std::vector<AudioObjectID>& ids) {
  std::vector<std::uint8_t> bytes(ids.size() * sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
  return bytes;
}

// A stream configuration: a buffer list with one buffer per stream, carrying
// only the channel counts.
std::vector<std::uint8_t> streamConfiguration(const std::vector<std::uint32_t>& streams) {
  auto count = std::uint32_t(streams.size());
  std::vector<std::uint8_t> bytes(audioBufferListSize(count));
  std::memcpy(bytes.data(), &count, sizeof count);
  for (std::uint32_t i = 0; i < count; ++i) {
    AudioBuffer buffer;
    buffer.mNumberChannels = streams[i];
    std::memcpy(bytes.data() + audioBufferListSize(i), &buffer, sizeof buffer);
  }
  return bytes;
}

std::string statusText(OSStatus status) {
  auto code = std::uint32_t(status);
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto byte = (code >> shift) & 0xff;
    printable = printable && byte >= 0x20 && byte <= 0x7e;
  }
  if (printable) return "'" + fourCharText(code) + "'";
  return std::to_string(status);
}

dispatch::Duration cyclePeriod(const SimDevice& device) {
  double rate = device.inputFormat ? device.inputFormat->mSampleRate : device.nominalRate;
  if (!(rate > 0) || !std::isfinite(rate)) rate = 48000;
  std::uint32_t frames = device.bufferFrames ? device.bufferFrames : 512;
  auto ns = static_cast<std::int64_t>(std::llround(frames * 1e9 / rate));
  return dispatch::Duration(ns > 0 ? ns : 1);
}

std::uint64_t nsToHostTicks(std::uint64_t ns) {
  Timebase timebase = hostTimebase();
  if (timebase.numer == 0 || timebase.denom == 0) return ns;
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(ns) * timebase.denom) /
                                    timebase.numer);
}

}  // namespace

Signal sine(double hz, double rate, float amplitude) {
  return [hz, rate, amplitude](std::uint64_t frame, std::uint32_t) {
    double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(frame) / rate;
    return static_cast<float>(amplitude * std::sin(phase));
  };
}

const char* halCallName(HalCall call) {
  switch (call) {
    case HalCall::addPropertyListener:
      return "addPropertyListener";
    case HalCall::removePropertyListener:
      return "removePropertyListener";
    case HalCall::createProcessTap:
      return "createProcessTap";
    case HalCall::destroyProcessTap:
      return "destroyProcessTap";
    case HalCall::createAggregateDevice:
      return "createAggregateDevice";
    case HalCall::destroyAggregateDevice:
      return "destroyAggregateDevice";
    case HalCall::createIOProcID:
      return "createIOProcID";
    case HalCall::destroyIOProcID:
      return "destroyIOProcID";
    case HalCall::deviceStart:
      return "deviceStart";
    case HalCall::deviceStop:
      return "deviceStop";
  }
  return "?";
}

std::string CallRecord::describe() const {
  std::string text = halCallName(call);
  bool created = call == HalCall::createProcessTap || call == HalCall::createAggregateDevice;
  bool withProc = call == HalCall::createIOProcID || call == HalCall::destroyIOProcID ||
                  call == HalCall::deviceStart || call == HalCall::deviceStop;
  if (withProc) {
    text += " " + std::to_string(object) + "/" + std::to_string(std::uint64_t(ioProc));
  } else if (!created || status == 0) {
    text += " " + std::to_string(object);
  }
  if (status != 0) text += " failed " + statusText(status);
  return text;
}

// ---- private records ------------------------------------------------------

struct SimHal::Value {
  enum class Kind { bytes, string, opaque } kind = Kind::bytes;
  std::vector<std::uint8_t> data;
  bool fixedSize = true;       // the caller's block must hold all of it
  std::uint32_t itemSize = 1;  // lists deliver whole items only
  StringRef text;

  static Value fixed(std::vector<std::uint8_t> bytes) {
    Value v;
    v.data = std::move(bytes);
    return v;
  }
  static Value list(std::vector<AudioObjectID> ids) {
    Value v;
    v.data = bytesOfIDs(ids);
    v.fixedSize = false;
    v.itemSize = sizeof(AudioObjectID);
    return v;
  }
  static Value string(StringRef text) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(text);
    return v;
  }
  static Value opaque() {
    Value v;
    v.kind = Kind::opaque;
    return v;
  }
  std::uint32_t size() const {
    return kind == Kind::bytes ? std::uint32_t(data.size()) : kStringRefSize;
  }
};

struct SimHal::Listener {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address;
  dispatch::QueuePtr queue;
  AudioObjectPropertyListenerBlock block;
};

struct SimHal::IOProc {
  AudioDeviceIOProcID id = kNullIOProcID;
  AudioObjectID device = 0;
  dispatch::QueuePtr queue;
  AudioDeviceIOBlock block;
  bool started = false;
  std::shared_ptr<dispatch::TimerSource> timer;
  std::uint64_t cycles = 0;
  std::uint64_t sampleTime = 0;
  // Held while a cycle is being delivered, so stopping can wait for it.
  std::mutex delivering;
};

struct SimHal::CallFault {
  OSStatus status = 0;
  bool nothing = false;  // success with object 0 / the null ID
  int remaining = -1;
};

// ---- construction ---------------------------------------------------------

SimHal::SimHal() : tapFormat_(floatPCMFormat(48000, 2)) {}

SimHal::~SimHal() {
  for (auto& [id, proc] : ioProcs_)
    if (proc->timer) proc->timer->cancel();
}

// ---- the world --------------------------------------------------------------

AudioObjectID SimHal::allocateIDLocked() { return nextID_++; }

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

void SimHal::addDevice(SimDevice device) {
  std::vector<std::function<void()>> notes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (device.id >= nextID_) nextID_ = device.id + 1;
    assignStreamIDsLocked(device);
    if (!devices_.count(device.id)) deviceOrder_.push_back(device.id);
    devices_[device.id] = std::move(device);
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  }
  post(std::move(notes));
}

void SimHal::removeDevice(AudioObjectID id) {
  std::vector<std::function<void()>> notes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(id);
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
    std::lock_guard<std::mutex> guard(lock_);
    if (defaultInput_ == id) return;
    defaultInput_ = id;
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  post(std::move(notes));
}

void SimHal::setDefaultOutputDevice(AudioObjectID id) {
  std::vector<std::function<void()>> notes;
  {
    std::lock_guard<std::mutex> guard(lock_);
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
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    if (it->second.nominalRate == rate) return;
    it->second.nominalRate = rate;
    notes = notificationsLocked(id, kAudioDevicePropertyNominalSampleRate);
  }
  post(std::move(notes));
}

void SimHal::setSignal(AudioObjectID id, Signal signal) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = devices_.find(id);
  if (it != devices_.end()) it->second.signal = std::move(signal);
}

void SimHal::reportOverload(AudioObjectID id) {
  std::vector<std::function<void()>> notes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    notes = notificationsLocked(id, kAudioDeviceProcessorOverload);
  }
  post(std::move(notes));
}

void SimHal::addProcess(SimProcess process) {
  std::vector<std::function<void()>> notes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (process.id >= nextID_) nextID_ = process.id + 1;
    if (!processes_.count(process.id)) processOrder_.push_back(process.id);
    processes_[process.id] = std::move(process);
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  }
  post(std::move(notes));
}

void SimHal::removeProcess(AudioObjectID id) {
  std::vector<std::function<void()>> notes;
  {
    std::lock_guard<std::mutex> guard(lock_);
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
    std::lock_guard<std::mutex> guard(lock_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return;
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
  std::lock_guard<std::mutex> guard(lock_);
  systemSignal_ = std::move(signal);
}

void SimHal::setProcessOutput(AudioObjectID id, Signal output) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = processes_.find(id);
  if (it != processes_.end()) it->second.output = std::move(output);
}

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
  if (!tap) return {};
  std::vector<Signal> sources;
  if (systemSignal_) sources.push_back(systemSignal_);
  const auto& listed = tap->description.processes;
  for (AudioObjectID id : processOrder_) {
    const SimProcess& process = processes_.at(id);
    if (!process.output) continue;
    bool isListed = std::find(listed.begin(), listed.end(), id) != listed.end();
    if (isListed != tap->description.exclusive) sources.push_back(process.output);
  }
  if (sources.empty()) return {};
  if (sources.size() == 1) return sources.front();
  return [sources](std::uint64_t frame, std::uint32_t channel) {
    float sum = 0;
    for (const Signal& source : sources) sum += source(frame, channel);
    return sum;
  };
}

void SimHal::setTapFormat(AudioStreamBasicDescription format) {
  std::lock_guard<std::mutex> guard(lock_);
  tapFormat_ = format;
}

void SimHal::notifyPropertyChanged(AudioObjectID object, AudioObjectPropertyAddress address) {
  std::vector<std::function<void()>> notes;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Listener& l : listeners_) {
      if (l.object != object || !(l.address == address)) continue;
      notes.push_back([queue = l.queue, block = l.block, address] {
        queue->async([block, address] { (*block)(1, &address); });
      });
    }
  }
  post(std::move(notes));
}

std::optional<SimDevice> SimHal::device(AudioObjectID id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

AudioObjectID SimHal::defaultInputDevice() const {
  std::lock_guard<std::mutex> guard(lock_);
  return defaultInput_;
}

AudioObjectID SimHal::defaultOutputDevice() const {
  std::lock_guard<std::mutex> guard(lock_);
  return defaultOutput_;
}

AudioObjectID SimHal::nextObjectID() const {
  std::lock_guard<std::mutex> guard(lock_);
  return nextID_;
}

std::vector<std::function<void()>> SimHal::notificationsLocked(
    AudioObjectID object, AudioObjectPropertySelector selector) {
  std::vector<std::function<void()>> notes;
  for (const Listener& l : listeners_) {
    if (l.object != object || l.address.mSelector != selector) continue;
    notes.push_back([queue = l.queue, block = l.block, address = l.address] {
      queue->async([block, address] { (*block)(1, &address); });
    });
  }
  return notes;
}

void SimHal::post(std::vector<std::function<void()>> notifications) {
  for (auto& note : notifications) note();
}

// ---- knobs ---------------------------------------------------------------------

void SimHal::failPropertyRead(AudioObjectID object, AudioObjectPropertySelector selector,
                              OSStatus status, AudioObjectPropertyScope scope) {
  std::lock_guard<std::mutex> guard(lock_);
  readFaults_[{object, selector, scope}] = status;
}

void SimHal::failPropertySize(AudioObjectID object, AudioObjectPropertySelector selector,
                              OSStatus status, AudioObjectPropertyScope scope) {
  std::lock_guard<std::mutex> guard(lock_);
  sizeFaults_[{object, selector, scope}] = status;
}

void SimHal::reportPropertySize(AudioObjectID object, AudioObjectPropertySelector selector,
                                std::uint32_t size, AudioObjectPropertyScope scope) {
  std::lock_guard<std::mutex> guard(lock_);
  sizeOverrides_[{object, selector, scope}] = size;
}

void SimHal::answerZero(AudioObjectID object, AudioObjectPropertySelector selector) {
  std::lock_guard<std::mutex> guard(lock_);
  zeroAnswers_[{object, selector, kEveryScope}] = true;
}

void SimHal::removeProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                            AudioObjectPropertyScope scope) {
  std::lock_guard<std::mutex> guard(lock_);
  missing_[{object, selector, scope}] = true;
}

void SimHal::refuseListener(AudioObjectID object, AudioObjectPropertySelector selector,
                            OSStatus status) {
  std::lock_guard<std::mutex> guard(lock_);
  listenerRefusals_[{object, selector, kEveryScope}] = status;
}

void SimHal::failCall(HalCall call, OSStatus status, int times) {
  std::lock_guard<std::mutex> guard(lock_);
  callFaults_[call].push_back(CallFault{status, false, times});
}

void SimHal::succeedWithNothing(HalCall call, int times) {
  std::lock_guard<std::mutex> guard(lock_);
  callFaults_[call].push_back(CallFault{0, true, times});
}

void SimHal::gateCall(HalCall call, std::shared_ptr<dispatch::Latch> gate) {
  std::lock_guard<std::mutex> guard(lock_);
  gates_[call] = std::move(gate);
}

void SimHal::setDelivery(AudioObjectID device, DeliveryShape shape) {
  std::lock_guard<std::mutex> guard(lock_);
  delivery_[device] = shape;
}

void SimHal::stopDelivering(AudioObjectID device) {
  std::lock_guard<std::mutex> guard(lock_);
  delivery_[device].stalled = true;
}

void SimHal::resumeDelivering(AudioObjectID device) {
  std::lock_guard<std::mutex> guard(lock_);
  delivery_[device].stalled = false;
}

void SimHal::clearFaults() {
  std::lock_guard<std::mutex> guard(lock_);
  readFaults_.clear();
  sizeFaults_.clear();
  sizeOverrides_.clear();
  zeroAnswers_.clear();
  missing_.clear();
  listenerRefusals_.clear();
  callFaults_.clear();
  gates_.clear();
  delivery_.clear();
}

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

bool SimHal::isMissingLocked(AudioObjectID object,
                             const AudioObjectPropertyAddress& address) const {
  return faultLocked(missing_, object, address) != nullptr;
}

std::optional<SimHal::CallFault> SimHal::takeCallFaultLocked(HalCall call) {
  auto it = callFaults_.find(call);
  if (it == callFaults_.end()) return std::nullopt;
  auto& faults = it->second;
  while (!faults.empty()) {
    CallFault& fault = faults.front();
    if (fault.remaining == 0) {
      faults.erase(faults.begin());
      continue;
    }
    CallFault taken = fault;
    if (fault.remaining > 0 && --fault.remaining == 0) faults.erase(faults.begin());
    return taken;
  }
  return std::nullopt;
}

DeliveryShape SimHal::deliveryLocked(AudioObjectID device) const {
  auto it = delivery_.find(device);
  if (it != delivery_.end()) return it->second;
  it = delivery_.find(kEveryObject);
  if (it != delivery_.end()) return it->second;
  return {};
}

void SimHal::waitAtGate(HalCall call) {
  std::shared_ptr<dispatch::Latch> gate;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = gates_.find(call);
    if (it != gates_.end()) gate = it->second;
  }
  if (gate) gate->wait();
}

void SimHal::recordLocked(HalCall call, AudioObjectID object, AudioDeviceIOProcID proc,
                          OSStatus status) {
  calls_.push_back(CallRecord{call, object, proc, status});
}

// ---- records ------------------------------------------------------------------------

std::vector<CallRecord> SimHal::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::vector<std::string> SimHal::journal() const {
  std::vector<std::string> lines;
  for (const CallRecord& record : calls()) lines.push_back(record.describe());
  return lines;
}

std::uint64_t SimHal::propertyQueryCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return propertyQueries_;
}

std::vector<ListenerRecord> SimHal::listeners() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<ListenerRecord> records;
  for (const Listener& l : listeners_)
    records.push_back(ListenerRecord{l.object, l.address, l.queue ? l.queue->label() : ""});
  return records;
}

std::size_t SimHal::listenerCount(AudioObjectID object,
                                  AudioObjectPropertySelector selector) const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::size_t(std::count_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == object && l.address.mSelector == selector;
  }));
}

std::vector<SimTap> SimHal::liveTaps() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<SimTap> taps;
  for (const auto& [id, tap] : taps_) taps.push_back(tap);
  return taps;
}

std::vector<SimTap> SimHal::tapsEverCreated() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tapsEverCreated_;
}

std::vector<SimDevice> SimHal::liveAggregates() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<SimDevice> aggregates;
  for (AudioObjectID id : deviceOrder_) {
    const SimDevice& device = devices_.at(id);
    if (device.description) aggregates.push_back(device);
  }
  return aggregates;
}

std::vector<IOProcRecord> SimHal::ioProcs() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<IOProcRecord> records;
  for (const auto& [id, proc] : ioProcs_)
    records.push_back(
        IOProcRecord{proc->id, proc->device, proc->queue->label(), proc->started, proc->cycles});
  return records;
}

// ---- property queries ----------------------------------------------------------

std::optional<SimHal::Value> SimHal::valueLocked(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address) const {
  if (address.mElement != kAudioObjectPropertyElementMain) return std::nullopt;
  const auto selector = address.mSelector;
  const auto scope = address.mScope;
  const bool global = scope == kAudioObjectPropertyScopeGlobal;
  const bool directional =
      scope == kAudioDevicePropertyScopeInput || scope == kAudioDevicePropertyScopeOutput;

  if (object == kAudioObjectSystemObject) {
    if (!global) return std::nullopt;
    if (selector == kAudioHardwarePropertyDefaultInputDevice)
      return Value::fixed(bytesOf(defaultInput_));
    if (selector == kAudioHardwarePropertyDefaultOutputDevice)
      return Value::fixed(bytesOf(defaultOutput_));
    if (selector == kAudioHardwarePropertyDevices) return Value::list(deviceOrder_);
    if (selector == kAudioHardwarePropertyProcessObjectList) return Value::list(processOrder_);
    return std::nullopt;
  }

  if (auto it = devices_.find(object); it != devices_.end()) {
    const SimDevice& d = it->second;
    if (selector == kAudioDevicePropertyStreamConfiguration) {
      if (!directional) return std::nullopt;
      return Value::fixed(streamConfiguration(
          scope == kAudioDevicePropertyScopeInput ? d.inputStreams : d.outputStreams));
    }
    if (selector == kAudioDevicePropertyStreams) {
      if (scope == kAudioDevicePropertyScopeInput) return Value::list(d.inputStreamIDs);
      if (scope == kAudioDevicePropertyScopeOutput) return Value::list(d.outputStreamIDs);
      if (!global) return std::nullopt;
      std::vector<AudioObjectID> all = d.inputStreamIDs;
      all.insert(all.end(), d.outputStreamIDs.begin(), d.outputStreamIDs.end());
      return Value::list(all);
    }
    if (!global) return std::nullopt;
    if (selector == kAudioDevicePropertyDeviceUID) return Value::string(d.uid);
    if (selector == kAudioObjectPropertyName) return Value::string(d.name);
    if (selector == kAudioDevicePropertyTransportType) return Value::fixed(bytesOf(d.transport));
    if (selector == kAudioDevicePropertyNominalSampleRate)
      return Value::fixed(bytesOf(d.nominalRate));
    if (selector == kAudioDeviceProcessorOverload) return Value::fixed(bytesOf(std::uint32_t(0)));
    if (selector == kAudioAggregateDevicePropertyFullSubDeviceList && d.aggregate)
      return Value::opaque();
    return std::nullopt;
  }

  if (auto it = processes_.find(object); it != processes_.end()) {
    if (!global) return std::nullopt;
    const SimProcess& p = it->second;
    if (selector == kAudioProcessPropertyPID) return Value::fixed(bytesOf(std::int32_t(p.pid)));
    if (selector == kAudioProcessPropertyBundleID) return Value::string(p.bundleID);
    if (selector == kAudioProcessPropertyIsRunningInput)
      return Value::fixed(bytesOf(std::uint32_t(p.runningInput ? 1 : 0)));
    if (selector == kAudioProcessPropertyIsRunningOutput)
      return Value::fixed(bytesOf(std::uint32_t(p.runningOutput ? 1 : 0)));
    return std::nullopt;
  }

  if (auto it = taps_.find(object); it != taps_.end()) {
    if (!global) return std::nullopt;
    if (selector == kAudioTapPropertyFormat) return Value::fixed(bytesOf(it->second.format));
    if (selector == kAudioObjectPropertyName) return Value::string(it->second.description.name);
    return std::nullopt;
  }
  return std::nullopt;
}

bool SimHal::existsLocked(AudioObjectID object) const {
  return object == kAudioObjectSystemObject || devices_.count(object) || processes_.count(object) ||
         taps_.count(object) || streams_.count(object);
}

bool SimHal::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::lock_guard<std::mutex> guard(lock_);
  ++propertyQueries_;
  if (isMissingLocked(object, address)) return false;
  return valueLocked(object, address).has_value();
}

OSStatus SimHal::getPropertyDataSize(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     std::uint32_t& outDataSize) {
  std::lock_guard<std::mutex> guard(lock_);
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

OSStatus SimHal::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t& ioDataSize, void* outData) {
  std::lock_guard<std::mutex> guard(lock_);
  ++propertyQueries_;
  if (!existsLocked(object)) return kAudioHardwareBadObjectError;
  if (isMissingLocked(object, address)) return kAudioHardwareUnknownPropertyError;
  if (const OSStatus* status = faultLocked(readFaults_, object, address)) return *status;
  auto value = valueLocked(object, address);
  if (!value) return kAudioHardwareUnknownPropertyError;
  // Strings come through the StringRef overload; opaque values cannot be read.
  if (value->kind != Value::Kind::bytes) return kAudioHardwareUnsupportedOperationError;
  if (faultLocked(zeroAnswers_, object, address))
    std::fill(value->data.begin(), value->data.end(), std::uint8_t(0));
  std::uint32_t size = value->size();
  if (value->fixedSize && ioDataSize < size) return kAudioHardwareBadPropertySizeError;
  std::uint32_t n = std::min(ioDataSize, size);
  n -= n % value->itemSize;
  if (n > 0 && outData == nullptr) return kAudioHardwareIllegalOperationError;
  if (n > 0) std::memcpy(outData, value->data.data(), n);
  ioDataSize = n;
  return kAudioHardwareNoError;
}

OSStatus SimHal::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t& ioDataSize, StringRef& outData) {
  std::lock_guard<std::mutex> guard(lock_);
  ++propertyQueries_;
  if (!existsLocked(object)) return kAudioHardwareBadObjectError;
  if (isMissingLocked(object, address)) return kAudioHardwareUnknownPropertyError;
  if (const OSStatus* status = faultLocked(readFaults_, object, address)) return *status;
  auto value = valueLocked(object, address);
  if (!value) return kAudioHardwareUnknownPropertyError;
  if (value->kind != Value::Kind::string) return kAudioHardwareBadPropertySizeError;
  if (ioDataSize < kStringRefSize) return kAudioHardwareBadPropertySizeError;
  outData = faultLocked(zeroAnswers_, object, address) ? StringRef() : value->text;
  ioDataSize = kStringRefSize;
  return kAudioHardwareNoError;
}

// ---- listeners ---------------------------------------------------------------------

OSStatus SimHal::addPropertyListenerBlock(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          dispatch::QueuePtr queue,
                                          AudioObjectPropertyListenerBlock block) {
  waitAtGate(HalCall::addPropertyListener);
  std::lock_guard<std::mutex> guard(lock_);
  if (auto fault = takeCallFaultLocked(HalCall::addPropertyListener); fault && fault->status)
    return fault->status;
  if (!queue || !block || !*block) return kAudioHardwareIllegalOperationError;
  if (!existsLocked(object)) return kAudioHardwareBadObjectError;
  if (isMissingLocked(object, address) || !valueLocked(object, address))
    return kAudioHardwareUnknownPropertyError;
  if (const OSStatus* status = faultLocked(listenerRefusals_, object, address)) return *status;
  listeners_.push_back(Listener{object, address, std::move(queue), std::move(block)});
  return kAudioHardwareNoError;
}

OSStatus SimHal::removePropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             dispatch::QueuePtr queue,
                                             AudioObjectPropertyListenerBlock block) {
  waitAtGate(HalCall::removePropertyListener);
  std::lock_guard<std::mutex> guard(lock_);
  if (auto fault = takeCallFaultLocked(HalCall::removePropertyListener); fault && fault->status)
    return fault->status;
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == object && l.address == address && l.queue == queue && l.block == block;
  });
  if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
  listeners_.erase(it);
  return kAudioHardwareNoError;
}

// ---- taps and aggregate devices ----------------------------------------------------

OSStatus SimHal::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
  waitAtGate(HalCall::createProcessTap);
  std::lock_guard<std::mutex> guard(lock_);
  if (auto fault = takeCallFaultLocked(HalCall::createProcessTap)) {
    if (fault->status || fault->nothing) {
      recordLocked(HalCall::createProcessTap, 0, kNullIOProcID, fault->status);
      return fault->status;
    }
  }
  SimTap tap{allocateIDLocked(), description, tapFormat_};
  taps_[tap.id] = tap;
  tapsEverCreated_.push_back(tap);
  recordLocked(HalCall::createProcessTap, tap.id, kNullIOProcID, 0);
  outTapID = tap.id;
  return kAudioHardwareNoError;
}

OSStatus SimHal::destroyProcessTap(AudioObjectID tapID) {
  waitAtGate(HalCall::destroyProcessTap);
  std::lock_guard<std::mutex> guard(lock_);
  OSStatus status = kAudioHardwareNoError;
  if (auto fault = takeCallFaultLocked(HalCall::destroyProcessTap); fault && fault->status)
    status = fault->status;
  else if (!taps_.erase(tapID))
    status = kAudioHardwareBadObjectError;
  recordLocked(HalCall::destroyProcessTap, tapID, kNullIOProcID, status);
  return status;
}

OSStatus SimHal::createAggregateDevice(const AggregateDeviceDescription& description,
                                       AudioObjectID& outDeviceID) {
  waitAtGate(HalCall::createAggregateDevice);
  std::vector<std::function<void()>> notes;
  OSStatus status = kAudioHardwareNoError;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto fault = takeCallFaultLocked(HalCall::createAggregateDevice);
    if (fault && (fault->status || fault->nothing)) {
      recordLocked(HalCall::createAggregateDevice, 0, kNullIOProcID, fault->status);
      return fault->status;
    }
    SimDevice device;
    device.transport = kAudioDeviceTransportTypeAggregate;
    device.aggregate = true;
    device.description = description;
    if (!description.is_object()) status = kAudioHardwareIllegalOperationError;
    auto text = [&](const char* key) -> StringRef {
      if (description.is_object() && description.contains(key) && description[key].is_string())
        return description[key].get<std::string>();
      return std::nullopt;
    };
    device.uid = text(kAudioAggregateDeviceUIDKey);
    device.name = text(kAudioAggregateDeviceNameKey);
    // A UID names one device: a second aggregate under the same UID is refused.
    if (status == 0 && device.uid) {
      for (const auto& [id, other] : devices_)
        if (other.uid == device.uid) status = kAudioHardwareIllegalOperationError;
    }
    if (status == 0 && description.contains(kAudioAggregateDeviceTapListKey) &&
        description[kAudioAggregateDeviceTapListKey].is_array()) {
      for (const auto& entry : description[kAudioAggregateDeviceTapListKey]) {
        if (!entry.is_object() || !entry.contains(kAudioSubTapUIDKey) ||
            !entry[kAudioSubTapUIDKey].is_string())
          continue;
        auto uid = entry[kAudioSubTapUIDKey].get<std::string>();
        for (const auto& [id, tap] : taps_) {
          if (tap.description.uuid != uid) continue;
          device.taps.push_back(id);
          if (!device.inputFormat) {
            device.inputFormat = tap.format;
            device.nominalRate = tap.format.mSampleRate;
            bool planar = tap.format.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
            if (planar)
              device.inputStreams.assign(tap.format.mChannelsPerFrame, 1);
            else
              device.inputStreams.push_back(tap.format.mChannelsPerFrame);
          }
        }
      }
    }
    if (status != 0) {
      recordLocked(HalCall::createAggregateDevice, 0, kNullIOProcID, status);
      return status;
    }
    device.id = allocateIDLocked();
    assignStreamIDsLocked(device);
    outDeviceID = device.id;
    deviceOrder_.push_back(device.id);
    recordLocked(HalCall::createAggregateDevice, device.id, kNullIOProcID, 0);
    devices_[device.id] = std::move(device);
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  }
  post(std::move(notes));
  return kAudioHardwareNoError;
}

OSStatus SimHal::destroyAggregateDevice(AudioObjectID deviceID) {
  waitAtGate(HalCall::destroyAggregateDevice);
  std::vector<std::function<void()>> notes;
  std::vector<std::shared_ptr<IOProc>> orphans;
  OSStatus status = kAudioHardwareNoError;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(deviceID);
    if (auto fault = takeCallFaultLocked(HalCall::destroyAggregateDevice); fault && fault->status) {
      status = fault->status;
    } else if (it == devices_.end() || !it->second.description) {
      status = kAudioHardwareBadDeviceError;
    } else {
      // Its I/O callbacks go with it.
      for (auto p = ioProcs_.begin(); p != ioProcs_.end();) {
        if (p->second->device == deviceID) {
          p->second->started = false;
          orphans.push_back(p->second);
          p = ioProcs_.erase(p);
        } else {
          ++p;
        }
      }
      for (AudioObjectID stream : it->second.inputStreamIDs) streams_.erase(stream);
      devices_.erase(it);
      deviceOrder_.erase(std::remove(deviceOrder_.begin(), deviceOrder_.end(), deviceID),
                         deviceOrder_.end());
      notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    }
    recordLocked(HalCall::destroyAggregateDevice, deviceID, kNullIOProcID, status);
  }
  for (auto& proc : orphans) quiesce(proc);
  post(std::move(notes));
  return status;
}

// ---- I/O callbacks -----------------------------------------------------------------------

OSStatus SimHal::createIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID device,
                                         dispatch::QueuePtr queue, AudioDeviceIOBlock block) {
  waitAtGate(HalCall::createIOProcID);
  std::lock_guard<std::mutex> guard(lock_);
  if (auto fault = takeCallFaultLocked(HalCall::createIOProcID);
      fault && (fault->status || fault->nothing)) {
    recordLocked(HalCall::createIOProcID, device, kNullIOProcID, fault->status);
    return fault->status;
  }
  OSStatus status = kAudioHardwareNoError;
  if (!devices_.count(device))
    status = kAudioHardwareBadDeviceError;
  else if (!queue || !block)
    status = kAudioHardwareIllegalOperationError;
  if (status != 0) {
    recordLocked(HalCall::createIOProcID, device, kNullIOProcID, status);
    return status;
  }
  auto proc = std::make_shared<IOProc>();
  proc->id = AudioDeviceIOProcID(nextIOProc_++);
  proc->device = device;
  proc->queue = std::move(queue);
  proc->block = std::move(block);
  ioProcs_[proc->id] = proc;
  recordLocked(HalCall::createIOProcID, device, proc->id, 0);
  outIOProcID = proc->id;
  return kAudioHardwareNoError;
}

OSStatus SimHal::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  waitAtGate(HalCall::destroyIOProcID);
  std::shared_ptr<IOProc> proc;
  OSStatus status = kAudioHardwareNoError;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = ioProcs_.find(ioProcID);
    if (auto fault = takeCallFaultLocked(HalCall::destroyIOProcID); fault && fault->status) {
      status = fault->status;
    } else if (it == ioProcs_.end() || it->second->device != device) {
      status = kAudioHardwareIllegalOperationError;
    } else {
      proc = it->second;
      proc->started = false;
      ioProcs_.erase(it);
    }
    recordLocked(HalCall::destroyIOProcID, device, ioProcID, status);
  }
  if (proc) quiesce(proc);
  return status;
}

OSStatus SimHal::deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  waitAtGate(HalCall::deviceStart);
  std::shared_ptr<IOProc> proc;
  dispatch::Duration period{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    OSStatus status = kAudioHardwareNoError;
    auto it = ioProcs_.find(ioProcID);
    auto dev = devices_.find(device);
    if (auto fault = takeCallFaultLocked(HalCall::deviceStart); fault && fault->status)
      status = fault->status;
    else if (dev == devices_.end())
      status = kAudioHardwareBadDeviceError;
    else if (ioProcID != kNullIOProcID && (it == ioProcs_.end() || it->second->device != device))
      status = kAudioHardwareIllegalOperationError;
    recordLocked(HalCall::deviceStart, device, ioProcID, status);
    if (status != 0) return status;
    if (ioProcID == kNullIOProcID || it->second->started) return kAudioHardwareNoError;
    proc = it->second;
    proc->started = true;
    period = cyclePeriod(dev->second);
  }
  auto timer = dispatch::makeTimerSource(proc->queue);
  std::weak_ptr<SimHal> weak = weak_from_this();
  AudioDeviceIOProcID id = proc->id;
  timer->setHandler([weak, id] {
    if (auto self = weak.lock()) self->deliverCycle(id);
  });
  timer->schedule(dispatch::after(period), period, dispatch::Duration(0));
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!proc->started) return kAudioHardwareNoError;  // stopped meanwhile
    proc->timer = timer;
  }
  timer->resume();
  return kAudioHardwareNoError;
}

OSStatus SimHal::deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  waitAtGate(HalCall::deviceStop);
  std::shared_ptr<IOProc> proc;
  {
    std::lock_guard<std::mutex> guard(lock_);
    OSStatus status = kAudioHardwareNoError;
    auto it = ioProcs_.find(ioProcID);
    if (auto fault = takeCallFaultLocked(HalCall::deviceStop); fault && fault->status)
      status = fault->status;
    else if (!devices_.count(device))
      status = kAudioHardwareBadDeviceError;
    else if (ioProcID != kNullIOProcID && (it == ioProcs_.end() || it->second->device != device))
      status = kAudioHardwareIllegalOperationError;
    recordLocked(HalCall::deviceStop, device, ioProcID, status);
    if (status != 0) return status;
    if (ioProcID == kNullIOProcID) return kAudioHardwareNoError;
    proc = it->second;
    proc->started = false;
  }
  quiesce(proc);
  return kAudioHardwareNoError;
}

void SimHal::quiesce(const std::shared_ptr<IOProc>& proc) {
  std::shared_ptr<dispatch::TimerSource> timer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    timer = std::move(proc->timer);
    proc->timer.reset();
  }
  if (timer) timer->cancel();
  // A cycle under way finishes before the caller goes on, unless the caller
  // is that cycle's own block.
  if (!proc->queue->isCurrent()) std::lock_guard<std::mutex> wait(proc->delivering);
}

void SimHal::deliverCycle(AudioDeviceIOProcID id) {
  std::shared_ptr<IOProc> proc;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = ioProcs_.find(id);
    if (it == ioProcs_.end()) return;
    proc = it->second;
  }
  std::lock_guard<std::mutex> delivering(proc->delivering);

  SimDevice device;
  DeliveryShape shape;
  Signal signal;
  std::uint64_t sampleTime = 0;
  dispatch::Duration period{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!proc->started) return;
    auto dev = devices_.find(proc->device);
    if (dev == devices_.end()) return;
    device = dev->second;
    shape = deliveryLocked(device.id);
    period = cyclePeriod(device);
    sampleTime = proc->sampleTime;
    proc->sampleTime += device.bufferFrames;
    if (shape.stalled) return;
    ++proc->cycles;
    if (device.taps.empty()) {
      signal = device.signal;
    } else {
      signal = tapSignalLocked(device.taps);
    }
  }

  const std::uint32_t frames = device.bufferFrames;
  // The input buffers: one per stream (one per channel for a planar tap).
  struct Layout {
    std::uint32_t channels;
    std::uint32_t bytesPerFrame;
    bool isFloat;
  };
  std::vector<Layout> layout;
  if (device.inputFormat) {
    const AudioStreamBasicDescription& f = *device.inputFormat;
    for (std::uint32_t ch : device.inputStreams) {
      bool isFloat = (f.mFormatFlags & kAudioFormatFlagIsFloat) && f.mBitsPerChannel == 32 &&
                     f.mBytesPerFrame == 4 * ch;
      layout.push_back({ch, f.mBytesPerFrame, isFloat});
    }
  } else {
    for (std::uint32_t ch : device.inputStreams) layout.push_back({ch, 4 * ch, true});
  }
  if (shape.noBuffers) layout.clear();

  OwnedAudioBufferList input(std::uint32_t(layout.size()));
  std::vector<std::vector<float>> storage(layout.size());
  std::uint32_t channelBase = 0;
  for (std::size_t b = 0; b < layout.size(); ++b) {
    const Layout& l = layout[b];
    std::uint32_t bytes = frames * l.bytesPerFrame;
    std::uint32_t declared = bytes;
    if (b == 0 && shape.firstBufferBytes) declared = *shape.firstBufferBytes;
    storage[b].assign((std::max(bytes, declared) + 3) / 4, 0.0f);
    if (l.isFloat && signal) {
      for (std::uint32_t frame = 0; frame < frames; ++frame)
        for (std::uint32_t ch = 0; ch < l.channels; ++ch)
          storage[b][std::size_t(frame) * l.channels + ch] =
              signal(sampleTime + frame, channelBase + ch);
    }
    channelBase += l.channels;
    input[std::uint32_t(b)].mNumberChannels = l.channels;
    input[std::uint32_t(b)].mDataByteSize = declared;
    input[std::uint32_t(b)].mData = (b == 0 && shape.nullData) ? nullptr : storage[b].data();
  }

  std::optional<OwnedAudioBufferList> output;
  std::vector<std::vector<float>> outputStorage;
  if (!device.outputStreams.empty()) {
    output.emplace(std::uint32_t(device.outputStreams.size()));
    for (std::size_t b = 0; b < device.outputStreams.size(); ++b) {
      std::uint32_t ch = device.outputStreams[b];
      outputStorage.emplace_back(std::size_t(frames) * ch, 0.0f);
      (*output)[std::uint32_t(b)].mNumberChannels = ch;
      (*output)[std::uint32_t(b)].mDataByteSize = frames * ch * 4;
      (*output)[std::uint32_t(b)].mData = outputStorage.back().data();
    }
  }

  const std::uint64_t nowTicks = hostTicks();
  const std::uint64_t periodTicks = nsToHostTicks(std::uint64_t(period.count()));
  const std::uint32_t hostFlag = shape.hostTimeValid ? kAudioTimeStampHostTimeValid : 0;
  AudioTimeStamp now;
  now.mSampleTime = double(sampleTime + frames);
  now.mHostTime = nowTicks;
  now.mRateScalar = 1.0;
  now.mFlags = kAudioTimeStampSampleTimeValid | hostFlag;
  // The input's first frame was heard one cycle ago; the output plays one
  // cycle from now.
  AudioTimeStamp inputTime = now;
  inputTime.mSampleTime = double(sampleTime);
  inputTime.mHostTime = nowTicks > periodTicks ? nowTicks - periodTicks : 0;
  AudioTimeStamp outputTime = now;
  outputTime.mSampleTime = double(sampleTime + 2 * frames);
  outputTime.mHostTime = nowTicks + periodTicks;
  if (!shape.hostTimeValid) now.mHostTime = inputTime.mHostTime = outputTime.mHostTime = 0;

  proc->block(&now, input.get(), &inputTime, output ? output->get() : nullptr, &outputTime);
}

// ---- builder ---------------------------------------------------------------------------------

SimDevice& SimHal::Builder::currentDevice() {
  if (current_ != Current::device) throw std::logic_error("SimHal::Builder: no device to set");
  return devices_.back();
}

SimProcess& SimHal::Builder::currentProcess() {
  if (current_ != Current::process) throw std::logic_error("SimHal::Builder: no process to set");
  return processes_.back();
}

SimHal::Builder& SimHal::Builder::device(AudioObjectID id) {
  SimDevice d;
  d.id = id;
  d.uid = "SimDevice" + std::to_string(id);
  d.name = "Simulated device " + std::to_string(id);
  devices_.push_back(std::move(d));
  current_ = Current::device;
  return *this;
}
SimHal::Builder& SimHal::Builder::uid(StringRef uid) {
  currentDevice().uid = std::move(uid);
  return *this;
}
SimHal::Builder& SimHal::Builder::name(StringRef name) {
  currentDevice().name = std::move(name);
  return *this;
}
SimHal::Builder& SimHal::Builder::transport(AudioDeviceTransportType transport) {
  currentDevice().transport = transport;
  return *this;
}
SimHal::Builder& SimHal::Builder::rate(double hz) {
  currentDevice().nominalRate = hz;
  return *this;
}
SimHal::Builder& SimHal::Builder::inputs(std::vector<std::uint32_t> channelsPerStream) {
  currentDevice().inputStreams = std::move(channelsPerStream);
  return *this;
}
SimHal::Builder& SimHal::Builder::outputs(std::vector<std::uint32_t> channelsPerStream) {
  currentDevice().outputStreams = std::move(channelsPerStream);
  return *this;
}
SimHal::Builder& SimHal::Builder::aggregate() {
  currentDevice().aggregate = true;
  return *this;
}
SimHal::Builder& SimHal::Builder::bufferFrames(std::uint32_t frames) {
  currentDevice().bufferFrames = frames;
  return *this;
}
SimHal::Builder& SimHal::Builder::signal(Signal signal) {
  currentDevice().signal = std::move(signal);
  return *this;
}
SimHal::Builder& SimHal::Builder::process(AudioObjectID id) {
  SimProcess p;
  p.id = id;
  processes_.push_back(std::move(p));
  current_ = Current::process;
  return *this;
}
SimHal::Builder& SimHal::Builder::pid(pid_t pid) {
  currentProcess().pid = pid;
  return *this;
}
SimHal::Builder& SimHal::Builder::bundleID(StringRef bundleID) {
  currentProcess().bundleID = std::move(bundleID);
  return *this;
}
SimHal::Builder& SimHal::Builder::runningInput(bool running) {
  currentProcess().runningInput = running;
  return *this;
}
SimHal::Builder& SimHal::Builder::runningOutput(bool running) {
  currentProcess().runningOutput = running;
  return *this;
}
SimHal::Builder& SimHal::Builder::plays(Signal output) {
  currentProcess().output = std::move(output);
  return *this;
}
SimHal::Builder& SimHal::Builder::defaultInput(AudioObjectID device) {
  defaultInput_ = device;
  return *this;
}
SimHal::Builder& SimHal::Builder::defaultOutput(AudioObjectID device) {
  defaultOutput_ = device;
  return *this;
}
SimHal::Builder& SimHal::Builder::systemSignal(Signal signal) {
  systemSignal_ = std::move(signal);
  return *this;
}
SimHal::Builder& SimHal::Builder::tapFormat(AudioStreamBasicDescription format) {
  tapFormat_ = format;
  return *this;
}

std::shared_ptr<SimHal> SimHal::Builder::build() {
  auto hal = std::make_shared<SimHal>();
  for (SimDevice& d : devices_) hal->addDevice(d);
  for (SimProcess& p : processes_) hal->addProcess(p);
  hal->setDefaultInputDevice(defaultInput_);
  hal->setDefaultOutputDevice(defaultOutput_);
  if (systemSignal_) hal->setSystemSignal(systemSignal_);
  if (tapFormat_) hal->setTapFormat(*tapFormat_);
  return hal;
}

}  // namespace platform::sim
