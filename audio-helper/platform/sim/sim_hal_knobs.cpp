// The simulated HAL's knobs (faults a test sets) and records (what a test
// reads back: the call journal, live taps, aggregates and I/O callbacks).
#include <algorithm>
#include <string>

#include "audio-helper/platform/sim/sim_hal.h"
#include "audio-helper/platform/sim/sim_hal_records.h"

namespace platform::sim {

// Maps each HalCall to the name the journal prints. A value outside the listed enumerators falls
// through the switch and prints as "?".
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

// Builds one journal line from the call's name. Calls tied to an I/O callback add "object/procID".
// A creation call adds its object only when its status is 0, since a failed creation has no object
// to show. Every other call adds the object. Any non-zero status then appends " failed " and
// describeStatus. For example, createIOProcID on device 40 that succeeds with the null ID prints
// "createIOProcID 40/0".
std::string CallRecord::describe() const {
  std::string text = halCallName(call);
  bool created = call == HalCall::createProcessTap || call == HalCall::createAggregateDevice;
  bool withProc = call == HalCall::createIOProcID || call == HalCall::destroyIOProcID ||
                  call == HalCall::deviceStart || call == HalCall::deviceStop;
  if (withProc) {
    // The proc ID is cast to a 64-bit integer so that std::to_string prints it as a number.
    text += " " + std::to_string(object) + "/" + std::to_string(std::uint64_t(ioProc));
  } else if (!created || status == 0) {
    text += " " + std::to_string(object);
  }
  if (status != 0) text += " failed " + describeStatus(status);
  return text;
}

// ---- knobs ---------------------------------------------------------------------

void SimHal::failPropertyRead(AudioObjectID object, AudioObjectPropertySelector selector,
                              OSStatus status, AudioObjectPropertyScope scope) {
  // Every knob takes lock_ because HAL calls on other threads read these maps. Setting the same
  // key again replaces the earlier status.
  dispatch::MutexLock guard(lock_);
  readFaults_[{object, selector, scope}] = status;
}

void SimHal::failPropertySize(AudioObjectID object, AudioObjectPropertySelector selector,
                              OSStatus status, AudioObjectPropertyScope scope) {
  dispatch::MutexLock guard(lock_);
  sizeFaults_[{object, selector, scope}] = status;
}

void SimHal::reportPropertySize(AudioObjectID object, AudioObjectPropertySelector selector,
                                std::uint32_t size, AudioObjectPropertyScope scope) {
  dispatch::MutexLock guard(lock_);
  sizeOverrides_[{object, selector, scope}] = size;
}

// The key always uses kEveryScope, so this knob takes no scope argument.
void SimHal::answerZero(AudioObjectID object, AudioObjectPropertySelector selector) {
  dispatch::MutexLock guard(lock_);
  zeroAnswers_[{object, selector, kEveryScope}] = true;
}

void SimHal::removeProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                            AudioObjectPropertyScope scope) {
  dispatch::MutexLock guard(lock_);
  missing_[{object, selector, scope}] = true;
}

void SimHal::refuseListener(AudioObjectID object, AudioObjectPropertySelector selector,
                            OSStatus status) {
  dispatch::MutexLock guard(lock_);
  // Like answerZero, the key always carries kEveryScope.
  listenerRefusals_[{object, selector, kEveryScope}] = status;
}

// Faults queue up per call in the order they are set and are used front first. A negative count is
// never decremented, so such a fault stays in force until clearFaults.
void SimHal::failCall(HalCall call, OSStatus status, int times) {
  dispatch::MutexLock guard(lock_);
  callFaults_[call].push_back(CallFault{status, false, times});
}

void SimHal::succeedWithNothing(HalCall call, int times) {
  dispatch::MutexLock guard(lock_);
  callFaults_[call].push_back(CallFault{0, true, times});
}

// A new gate replaces any earlier one for the call. Callers already parked keep waiting on the
// latch they copied in waitAtGate.
void SimHal::gateCall(HalCall call, std::shared_ptr<dispatch::Latch> gate) {
  dispatch::MutexLock guard(lock_);
  gates_[call] = std::move(gate);
}

// Replaces the device's whole shape, including its stalled flag.
void SimHal::setDelivery(AudioObjectID device, DeliveryShape shape) {
  dispatch::MutexLock guard(lock_);
  delivery_[device] = shape;
}

void SimHal::stopDelivering(AudioObjectID device) {
  dispatch::MutexLock guard(lock_);
  // operator[] creates a default shape when the device has none. deliveryLocked then finds this
  // entry first, so the device stops falling back to kEveryObject's shape.
  delivery_[device].stalled = true;
}

void SimHal::resumeDelivering(AudioObjectID device) {
  dispatch::MutexLock guard(lock_);
  delivery_[device].stalled = false;
}

void SimHal::ungateCall(HalCall call) {
  dispatch::MutexLock guard(lock_);
  gates_.erase(call);
}

void SimHal::setAggregateBufferFrames(std::uint32_t frames) {
  dispatch::MutexLock guard(lock_);
  aggregateBufferFrames_ = frames;
}

void SimHal::setWakeInterval(dispatch::Duration interval) {
  dispatch::MutexLock guard(lock_);
  wakeInterval_ = interval;
}

// Clears gates and delivery shapes too. It leaves the buffer-frame and wake-interval settings and
// every record untouched.
void SimHal::clearFaults() {
  dispatch::MutexLock guard(lock_);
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

// The caller must hold lock_. Entries already counted down to 0 are dropped, and a copy of the
// front entry is returned. A positive count is decremented, and the entry is erased when it
// reaches 0. For example, after failCall(c, s, 1), the first call gets s and erases the entry, and
// the second call finds an empty queue and gets nullopt.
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

// Looks up the device's own shape first, then the kEveryObject shape, then falls back to a
// default-constructed DeliveryShape. The caller must hold lock_.
DeliveryShape SimHal::deliveryLocked(AudioObjectID device) const {
  auto it = delivery_.find(device);
  if (it != delivery_.end()) return it->second;
  it = delivery_.find(kEveryObject);
  if (it != delivery_.end()) return it->second;
  return {};
}

// Copies the latch under lock_ and waits outside it. A parked caller therefore blocks neither
// ungateCall nor other HAL calls.
void SimHal::waitAtGate(HalCall call) {
  std::shared_ptr<dispatch::Latch> gate;
  {
    dispatch::MutexLock guard(lock_);
    auto it = gates_.find(call);
    if (it != gates_.end()) gate = it->second;
  }
  if (gate) gate->wait();
}

void SimHal::recordLocked(HalCall call, AudioObjectID object, AudioDeviceIOProcID proc,
                          OSStatus status) {
  calls_.push_back(CallRecord{call, object, proc, status, 0});
}

// ---- records ------------------------------------------------------------------------

std::vector<CallRecord> SimHal::calls() const {
  dispatch::MutexLock guard(lock_);
  return calls_;
}

// calls() takes the lock and returns a copy, so describe runs without lock_ held.
std::vector<std::string> SimHal::journal() const {
  std::vector<std::string> lines;
  for (const CallRecord& record : calls()) lines.push_back(record.describe());
  return lines;
}

std::uint64_t SimHal::propertyQueryCount() const {
  dispatch::MutexLock guard(lock_);
  return propertyQueries_;
}

std::vector<ListenerRecord> SimHal::listeners() const {
  dispatch::MutexLock guard(lock_);
  std::vector<ListenerRecord> records;
  for (const PropertyListeners::Listener& l : listeners_.all())
    records.push_back(ListenerRecord{l.object, l.address, l.queue ? l.queue->label() : ""});
  return records;
}

std::size_t SimHal::listenerCount(AudioObjectID object,
                                  AudioObjectPropertySelector selector) const {
  dispatch::MutexLock guard(lock_);
  // Matches on object and selector only, so listeners on any scope or element are counted.
  const auto& all = listeners_.all();
  return std::size_t(
      std::count_if(all.begin(), all.end(), [&](const PropertyListeners::Listener& l) {
        return l.object == object && l.address.mSelector == selector;
      }));
}

std::vector<SimTap> SimHal::liveTaps() const {
  dispatch::MutexLock guard(lock_);
  std::vector<SimTap> taps;
  for (const auto& [id, tap] : taps_) taps.push_back(tap);
  return taps;
}

std::vector<SimTap> SimHal::tapsEverCreated() const {
  dispatch::MutexLock guard(lock_);
  return tapsEverCreated_;
}

std::vector<SimDevice> SimHal::liveAggregates() const {
  dispatch::MutexLock guard(lock_);
  std::vector<SimDevice> aggregates;
  // Walks deviceOrder_ and keeps only devices that carry a description, so plain devices such as
  // the built-in mic are left out. at() throws if an ordered ID has no device entry.
  for (AudioObjectID id : deviceOrder_) {
    const SimDevice& device = devices_.at(id);
    if (device.description) aggregates.push_back(device);
  }
  return aggregates;
}

std::vector<IOProcRecord> SimHal::ioProcs() const {
  dispatch::MutexLock guard(lock_);
  std::vector<IOProcRecord> records;
  // A snapshot of each callback. It reads proc->queue without a null check.
  for (const auto& [id, proc] : ioProcs_)
    records.push_back(
        IOProcRecord{proc->id, proc->device, proc->queue->label(), proc->started, proc->cycles});
  return records;
}

}  // namespace platform::sim
