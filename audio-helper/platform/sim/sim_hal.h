// A simulated Core Audio HAL: a small machine of audio devices, process
// objects, process taps, aggregate devices and I/O callbacks that answers the
// calls of `platform::Hal` the way the real one does, with every failure the
// helper handles available as a knob.
//
// The world: the system object (1) with the default input and output device,
// the device list and the process object list; devices with UID, name,
// transport, nominal rate, input and output streams (their stream
// configuration and stream objects follow from the channel counts), and the
// aggregate property on aggregates; process objects with PID, bundle ID and
// running input/output; taps (with their stream format) and the private
// aggregate devices built around them. Changing the world through the
// methods below fires the property listeners registered for what changed,
// each on its own queue.
//
// Started I/O callbacks are driven by a timer on the callback's queue at the
// device's cadence (`bufferFrames` per cycle at the nominal rate, or at the
// tap's rate for an aggregate around a tap), so in virtual time a test
// fast-forwards through them. Each cycle hands the block an input buffer list
// filled from the device's signal (for a tap: what the machine plays plus
// what every process object the tap does not leave out plays), and time
// stamps whose host time is the runtime's clock in host ticks.
//
// Property checks are strict: device and process properties answer only on
// the main element and in the scope the platform uses (global, or input /
// output for stream configuration and streams), so a caller asking in the
// wrong scope gets kAudioHardwareUnknownPropertyError.
//
// Create it with `std::make_shared` (the builder does): the timers of
// started callbacks hold it weakly.
//
// Threading: every method may be called from any thread. One leaf lock
// guards the state and is never held while a block runs, a latch is waited
// on, or a listener is posted. An I/O block must not wait on a queue that is
// itself stopping that same callback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/dispatch/thread_annotations.h"
#include "audio-helper/platform/hal.h"
#include "audio-helper/platform/hal_property_value.h"
#include "audio-helper/platform/property_listeners.h"
#include "audio-helper/platform/sim/sim_signal.h"

namespace platform::sim {

struct SimDevice {
  AudioObjectID id = 0;
  StringRef uid;   // a null reference when empty
  StringRef name;  // likewise
  AudioDeviceTransportType transport = kAudioDeviceTransportTypeVirtual;
  double nominalRate = 48000;
  std::vector<std::uint32_t> inputStreams;   // channels of each input stream
  std::vector<std::uint32_t> outputStreams;  // channels of each output stream
  bool aggregate = false;                    // carries the full sub-device list
  std::uint32_t bufferFrames = 512;          // frames per I/O cycle
  Signal signal;                             // what its input hears
  // The format of the input its I/O cycles deliver; empty: packed 32-bit
  // float, one interleaved buffer per input stream, at the nominal rate.
  std::optional<AudioStreamBasicDescription> inputFormat;
  // Set for the aggregate devices made by `createAggregateDevice`.
  std::optional<AggregateDeviceDescription> description;
  std::vector<AudioObjectID> taps;  // the taps it was built around
  std::vector<AudioObjectID> inputStreamIDs;
  std::vector<AudioObjectID> outputStreamIDs;
};

struct SimProcess {
  AudioObjectID id = 0;
  pid_t pid = 0;
  StringRef bundleID;
  bool runningInput = false;
  bool runningOutput = false;
  Signal output;  // what it plays; taps hear it unless they leave it out
};

struct SimTap {
  AudioObjectID id = 0;
  CATapDescription description;
  AudioStreamBasicDescription format;
};

// The calls whose outcome a test can set and whose use the journal records.
enum class HalCall {
  addPropertyListener,
  removePropertyListener,
  createProcessTap,
  destroyProcessTap,
  createAggregateDevice,
  destroyAggregateDevice,
  createIOProcID,
  destroyIOProcID,
  deviceStart,
  deviceStop,
};
const char* halCallName(HalCall call);

// One lifecycle call as the simulation saw it.
struct CallRecord {
  HalCall call;
  AudioObjectID object = 0;  // the created or addressed object (the device for I/O calls)
  AudioDeviceIOProcID ioProc = kNullIOProcID;
  OSStatus status = 0;
  AudioObjectID tap = 0;  // createAggregateDevice: the first tap the new device wraps
  // "createProcessTap 100", "deviceStart 101/1", "destroyIOProcID 101/1",
  // "createAggregateDevice failed 1852797029 ('nope')" ...
  std::string describe() const;
};

struct ListenerRecord {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address;
  std::string queueLabel;
};

struct IOProcRecord {
  AudioDeviceIOProcID id = kNullIOProcID;
  AudioObjectID device = 0;
  std::string queueLabel;
  bool started = false;
  std::uint64_t cycles = 0;  // I/O cycles delivered to the block
};

// Matches every object in the knobs that take an object.
inline constexpr AudioObjectID kEveryObject = 0;
// Matches every scope in the knobs that take a scope.
inline constexpr AudioObjectPropertyScope kEveryScope = 0;

// How the I/O cycles of a device reach the block (a knob).
struct DeliveryShape {
  bool stalled = false;                           // the timer runs but the block is not called
  bool hostTimeValid = true;                      // clear: time stamps carry no valid host time
  bool noBuffers = false;                         // the input list has no buffers
  bool nullData = false;                          // the first buffer's data pointer is null
  std::optional<std::uint32_t> firstBufferBytes;  // the first buffer's byte size
};

class SimHal final : public Hal, public std::enable_shared_from_this<SimHal> {
 public:
  class Builder;

  SimHal();
  ~SimHal() override;

  // ---- the world: changes fire the listeners of what changed ------------

  void addDevice(SimDevice device);
  void removeDevice(AudioObjectID device);
  void setDefaultInputDevice(AudioObjectID device);   // 0: none
  void setDefaultOutputDevice(AudioObjectID device);  // 0: none
  void setNominalRate(AudioObjectID device, double rate);
  void setSignal(AudioObjectID device, Signal signal);
  // The device reports a processor overload (fires its overload listeners).
  void reportOverload(AudioObjectID device);
  void addProcess(SimProcess process);
  void removeProcess(AudioObjectID process);
  void setProcessRunning(AudioObjectID process, bool input, bool output);
  // What the machine plays apart from its process objects: every tap hears
  // it, together with the output of each process object it does not leave
  // out (summed).
  void setSystemSignal(Signal signal);
  void setProcessOutput(AudioObjectID process, Signal output);
  // The stream format of taps created from now on.
  void setTapFormat(AudioStreamBasicDescription format);
  // Frames per I/O cycle of aggregate devices created from now on.
  void setAggregateBufferFrames(std::uint32_t frames);
  // A started I/O callback wakes once per `interval`, on a grid shared by
  // every simulated device, and is called for every cycle that fell due
  // since, one after another, each with its own sample and host time
  // (cycle_timer.h). Applies to callbacks started from now on. 0 (the
  // default), or an interval no longer than a cycle: one wake per cycle.
  void setWakeInterval(dispatch::Duration interval);
  // Fires the listeners of `address` on `object` without changing anything
  // (a notification whose value turns out unchanged).
  void notifyPropertyChanged(AudioObjectID object, AudioObjectPropertyAddress address);

  std::optional<SimDevice> device(AudioObjectID id) const;
  AudioObjectID defaultInputDevice() const;
  AudioObjectID defaultOutputDevice() const;
  // The object ID the next created object (tap, aggregate, stream) gets.
  AudioObjectID nextObjectID() const;

  // ---- knobs the test sets ----------------------------------------------

  // Reads of the property fail with `status` (getPropertyData).
  void failPropertyRead(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status,
                        AudioObjectPropertyScope scope = kEveryScope);
  // Size queries of the property fail with `status` (getPropertyDataSize).
  void failPropertySize(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status,
                        AudioObjectPropertyScope scope = kEveryScope);
  // Size queries of the property succeed with `size` (for example below the
  // size the caller needs); reads still deliver the real value as far as the
  // caller's block holds it.
  void reportPropertySize(AudioObjectID object, AudioObjectPropertySelector selector,
                          std::uint32_t size, AudioObjectPropertyScope scope = kEveryScope);
  // The property succeeds with a zero value: object 0 for an object-valued
  // property, 0 for a number, a null reference for a string.
  void answerZero(AudioObjectID object, AudioObjectPropertySelector selector);
  // The object does not have the property: hasProperty is false, queries and
  // listener registrations fail with kAudioHardwareUnknownPropertyError.
  void removeProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                      AudioObjectPropertyScope scope = kEveryScope);
  // Listener registrations for the property fail with `status`.
  void refuseListener(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status);
  // The next `times` calls (every call when negative) fail with `status`.
  void failCall(HalCall call, OSStatus status, int times = -1);
  // The next `times` calls succeed but yield object 0 / the null ID.
  void succeedWithNothing(HalCall call, int times = -1);
  // The call waits until `gate` is released before it does anything (a call
  // that hangs inside the platform).
  void gateCall(HalCall call, std::shared_ptr<dispatch::Latch> gate);
  // Calls made from now on no longer wait (calls already waiting still do).
  void ungateCall(HalCall call);
  // How I/O cycles of `device` (every device: kEveryObject) are delivered.
  // A device's own shape wins over the one for every device; stopping and
  // resuming change only the `stalled` flag of the shape they name.
  void setDelivery(AudioObjectID device, DeliveryShape shape);
  void stopDelivering(AudioObjectID device = kEveryObject);
  void resumeDelivering(AudioObjectID device = kEveryObject);
  // Forgets every knob above.
  void clearFaults();

  // ---- records the test reads ---------------------------------------------

  // Lifecycle calls (everything but property reads) in the order they were
  // made, failed ones included.
  std::vector<CallRecord> calls() const;
  std::vector<std::string> journal() const;  // `describe()` of each call
  // hasProperty, getPropertyDataSize and getPropertyData calls so far.
  std::uint64_t propertyQueryCount() const;
  std::vector<ListenerRecord> listeners() const;
  std::size_t listenerCount(AudioObjectID object, AudioObjectPropertySelector selector) const;
  std::vector<SimTap> liveTaps() const;
  std::vector<SimTap> tapsEverCreated() const;
  std::vector<SimDevice> liveAggregates() const;
  std::vector<IOProcRecord> ioProcs() const;

  // ---- Hal -------------------------------------------------------------------

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t& outDataSize) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t& ioDataSize, void* outData) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t& ioDataSize, StringRef& outData) override;
  OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    dispatch::QueuePtr queue,
                                    AudioObjectPropertyListenerBlock block) override;
  OSStatus removePropertyListenerBlock(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       dispatch::QueuePtr queue,
                                       AudioObjectPropertyListenerBlock block) override;
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           const CATapDescription& description) override;
  OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) override;
  OSStatus destroyProcessTap(AudioObjectID tapID) override;
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                 AudioObjectID& outDeviceID) override;
  OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID device,
                                   dispatch::QueuePtr queue, AudioDeviceIOBlock block) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) override;
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) override;
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) override;

 private:
  struct IOProc;
  struct CallFault;
  using FaultKey = std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope>;

  // All below: caller holds lock_.
  std::optional<HalPropertyValue> valueLocked(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address) const
      REQUIRES(lock_);
  bool existsLocked(AudioObjectID object) const REQUIRES(lock_);
  bool isMissingLocked(AudioObjectID object, const AudioObjectPropertyAddress& address) const
      REQUIRES(lock_);
  template <class T>
  const T* faultLocked(const std::map<FaultKey, T>& faults, AudioObjectID object,
                       const AudioObjectPropertyAddress& address) const REQUIRES(lock_);
  std::optional<CallFault> takeCallFaultLocked(HalCall call) REQUIRES(lock_);
  void recordLocked(HalCall call, AudioObjectID object, AudioDeviceIOProcID proc, OSStatus status)
      REQUIRES(lock_);
  std::vector<std::function<void()>> notificationsLocked(AudioObjectID object,
                                                         AudioObjectPropertySelector selector)
      REQUIRES(lock_);
  AudioObjectID allocateIDLocked() REQUIRES(lock_);
  void assignStreamIDsLocked(SimDevice& device) REQUIRES(lock_);
  DeliveryShape deliveryLocked(AudioObjectID device) const REQUIRES(lock_);
  Signal tapSignalLocked(const std::vector<AudioObjectID>& taps) const REQUIRES(lock_);

  void waitAtGate(HalCall call);
  static void post(std::vector<std::function<void()>> notifications);
  // Stops the callback's timer; returns once no delivery of it is running
  // (unless called from its own queue).
  void quiesce(const std::shared_ptr<IOProc>& proc);
  // Delivers the next cycle of the callback, which fell due `early` before
  // the present wake.
  void deliverCycle(AudioDeviceIOProcID id, dispatch::Duration early);

  // One I/O cycle as the device delivers it.
  // What one cycle needs of its device, copied under the lock: not the whole
  // device, whose description and names would be copied every cycle.
  struct Cycle {
    std::uint32_t frames = 0;
    std::optional<AudioStreamBasicDescription> inputFormat;
    std::vector<std::uint32_t> inputStreams;
    std::vector<std::uint32_t> outputStreams;
    DeliveryShape shape;
    Signal signal;
    std::uint64_t sampleTime = 0;
    dispatch::Duration period{};
    dispatch::Duration early{};  // how long before the present wake it fell due
  };
  // A buffer list with the sample memory it points into.
  struct CycleBuffers {
    explicit CycleBuffers(std::uint32_t count) : list(count), storage(count) {}
    OwnedAudioBufferList list;
    std::vector<std::vector<float>> storage;
  };
  struct CycleTimes {
    AudioTimeStamp now, input, output;
  };
  // The next cycle of a started callback (advancing its sample time); none
  // when it is stopped, its device gone, or its delivery stalled. Caller
  // holds lock_.
  std::optional<Cycle> nextCycleLocked(IOProc& proc) REQUIRES(lock_);
  static CycleBuffers inputBuffers(const Cycle& cycle);
  static CycleBuffers outputBuffers(const Cycle& cycle);
  static CycleTimes cycleTimes(const Cycle& cycle);

  mutable dispatch::Mutex lock_;
  // The world.
  AudioObjectID defaultInput_ GUARDED_BY(lock_) = 0;
  AudioObjectID defaultOutput_ GUARDED_BY(lock_) = 0;
  std::vector<AudioObjectID> deviceOrder_ GUARDED_BY(lock_);
  std::map<AudioObjectID, SimDevice> devices_ GUARDED_BY(lock_);
  std::vector<AudioObjectID> processOrder_ GUARDED_BY(lock_);
  std::map<AudioObjectID, SimProcess> processes_ GUARDED_BY(lock_);
  std::map<AudioObjectID, SimTap> taps_ GUARDED_BY(lock_);
  std::set<AudioObjectID> streams_ GUARDED_BY(lock_);
  std::map<AudioDeviceIOProcID, std::shared_ptr<IOProc>> ioProcs_ GUARDED_BY(lock_);
  PropertyListeners listeners_ GUARDED_BY(lock_);
  Signal systemSignal_ GUARDED_BY(lock_);
  AudioStreamBasicDescription tapFormat_ GUARDED_BY(lock_);
  std::uint32_t aggregateBufferFrames_ GUARDED_BY(lock_) = 512;
  dispatch::Duration wakeInterval_ GUARDED_BY(lock_){0};
  AudioObjectID nextID_ GUARDED_BY(lock_) = 1000;
  std::uint64_t nextIOProc_ GUARDED_BY(lock_) = 1;
  // Knobs.
  std::map<FaultKey, OSStatus> readFaults_ GUARDED_BY(lock_);
  std::map<FaultKey, OSStatus> sizeFaults_ GUARDED_BY(lock_);
  std::map<FaultKey, std::uint32_t> sizeOverrides_ GUARDED_BY(lock_);
  std::map<FaultKey, bool> zeroAnswers_ GUARDED_BY(lock_);
  std::map<FaultKey, bool> missing_ GUARDED_BY(lock_);
  std::map<FaultKey, OSStatus> listenerRefusals_ GUARDED_BY(lock_);
  std::map<HalCall, std::vector<CallFault>> callFaults_ GUARDED_BY(lock_);
  std::map<HalCall, std::shared_ptr<dispatch::Latch>> gates_ GUARDED_BY(lock_);
  std::map<AudioObjectID, DeliveryShape> delivery_ GUARDED_BY(lock_);
  // Records.
  std::vector<CallRecord> calls_ GUARDED_BY(lock_);
  std::uint64_t propertyQueries_ GUARDED_BY(lock_) = 0;
  std::vector<SimTap> tapsEverCreated_ GUARDED_BY(lock_);
};

// Builds a simulated machine fluently. Device and process settings apply to
// the device or process added last:
//
//   auto hal = SimHal::Builder()
//       .device(40).uid("BuiltInMicrophoneDevice").name("MacBook Pro Microphone")
//           .transport(kAudioDeviceTransportTypeBuiltIn).rate(48000).inputs({1})
//       .device(41).uid("BuiltInSpeakerDevice").name("MacBook Pro Speakers")
//           .transport(kAudioDeviceTransportTypeBuiltIn).outputs({2})
//       .defaultInput(40).defaultOutput(41)
//       .process(70).pid(4242).bundleID("us.zoom.xos").runningOutput()
//       .build();
//
// A new device has the UID "SimDevice<id>", the name "Simulated device <id>",
// a virtual transport, 48000 Hz and no streams.
class SimHal::Builder {
 public:
  Builder& device(AudioObjectID id);
  Builder& uid(StringRef uid);
  Builder& name(StringRef name);
  Builder& transport(AudioDeviceTransportType transport);
  Builder& rate(double hz);
  Builder& inputs(std::vector<std::uint32_t> channelsPerStream);
  Builder& outputs(std::vector<std::uint32_t> channelsPerStream);
  Builder& aggregate();
  Builder& bufferFrames(std::uint32_t frames);
  Builder& signal(Signal signal);

  Builder& process(AudioObjectID id);
  Builder& pid(pid_t pid);
  Builder& bundleID(StringRef bundleID);
  Builder& runningInput(bool running = true);
  Builder& runningOutput(bool running = true);
  Builder& plays(Signal output);

  Builder& defaultInput(AudioObjectID device);
  Builder& defaultOutput(AudioObjectID device);
  Builder& systemSignal(Signal signal);
  Builder& tapFormat(AudioStreamBasicDescription format);

  std::shared_ptr<SimHal> build();

 private:
  SimDevice& currentDevice();
  SimProcess& currentProcess();

  std::vector<SimDevice> devices_;
  std::vector<SimProcess> processes_;
  enum class Current { none, device, process } current_ = Current::none;
  AudioObjectID defaultInput_ = 0;
  AudioObjectID defaultOutput_ = 0;
  Signal systemSignal_;
  std::optional<AudioStreamBasicDescription> tapFormat_;
};

}  // namespace platform::sim
