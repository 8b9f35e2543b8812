// The Core Audio hardware abstraction layer, one call at a time, as the
// helper's logic makes them: property queries on object IDs, property
// listener blocks, process taps, aggregate devices, I/O callbacks and device
// start/stop. Each method mirrors one platform function (named in its
// comment) with the same arguments and the same `OSStatus` result, so the
// callers keep every fallback of the real calls: a failed status, a
// success that yields object 0 or a null ID, a size below what they need.
// No call takes a qualifier: the helper never passes one.
//
// Out-parameters follow the platform: the caller presets them (to 0, the
// null ID or the null string reference) and must not use what a failed
// call may have left in them.
//
// The real implementation forwards and holds no logic. Linux has no Core
// Audio: its implementation (platform/linux/no_core_audio_hal.h) answers
// every call with `kAudioHardwareUnsupportedOperationError`. The simulated
// one (platform/sim/sim_hal.h) models a machine.
//
// Threading: any thread may call any method at any time; calls may block the
// caller for as long as the platform takes. Listener blocks and I/O blocks
// run on the queue given at registration, never on the caller's thread.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/hal_types.h"

namespace platform {

// A property listener block. The platform tells a block apart from another
// by identity, not by what it does: removal must pass the very object that
// was registered, so keep the pointer that `makePropertyListenerBlock` made.
using AudioObjectPropertyListenerFunction = std::function<void(
    std::uint32_t inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;
using AudioObjectPropertyListenerBlock = std::shared_ptr<const AudioObjectPropertyListenerFunction>;
AudioObjectPropertyListenerBlock makePropertyListenerBlock(AudioObjectPropertyListenerFunction fn);

// An I/O block: called once per I/O cycle of a started device on the queue
// it was registered with. `inInputData` holds the cycle's input (its memory
// is valid during the call only); `outOutputData` is null when the device
// has no output.
using AudioDeviceIOBlock =
    std::function<void(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                       const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                       const AudioTimeStamp* inOutputTime)>;

// An aggregate device description: a dictionary with the
// kAudioAggregateDevice...Key entries (strings, booleans, an array of
// sub-tap dictionaries).
using AggregateDeviceDescription = nlohmann::json;

class Hal {
 public:
  virtual ~Hal() = default;

  // AudioObjectHasProperty: whether `object` has the property at `address`.
  virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;

  // AudioObjectGetPropertyDataSize: the size in bytes of the property's
  // present value.
  [[nodiscard]] virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address,
                                                     std::uint32_t& outDataSize) = 0;

  // AudioObjectGetPropertyData for plain data: `ioDataSize` is the size of
  // the caller's block at `outData` on entry and the bytes written on
  // return. A fixed-size property (a 32-bit value, a 64-bit float, a stream
  // description) fails with kAudioHardwareBadPropertySizeError when the
  // block is too small; a list fills what fits.
  [[nodiscard]] virtual OSStatus getPropertyData(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 std::uint32_t& ioDataSize, void* outData) = 0;

  // AudioObjectGetPropertyData for a string-valued property: one reference
  // (`ioDataSize` kStringRefSize) delivered into `outData`, possibly null.
  [[nodiscard]] virtual OSStatus getPropertyData(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 std::uint32_t& ioDataSize, StringRef& outData) = 0;

  // AudioObjectAddPropertyListenerBlock: `block` runs on `queue` whenever
  // the property changes (with the changed addresses).
  [[nodiscard]] virtual OSStatus addPropertyListenerBlock(
      AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch::QueuePtr queue,
      AudioObjectPropertyListenerBlock block) = 0;

  // AudioObjectRemovePropertyListenerBlock: removes the registration made
  // with this object, address, queue and block. A call already posted to the
  // queue may still run.
  [[nodiscard]] virtual OSStatus removePropertyListenerBlock(
      AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch::QueuePtr queue,
      AudioObjectPropertyListenerBlock block) = 0;

  // AudioObjectSetPropertyData of a tap's description
  // (kAudioTapPropertyDescription): from now on the tap records what
  // `description` says; it keeps its UUID, and an aggregate device around it
  // and a running I/O callback go on.
  [[nodiscard]] virtual OSStatus setPropertyData(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 const CATapDescription& description) = 0;

  // AudioHardwareCreateProcessTap: a tap recording what `description` says;
  // its object ID in `outTapID`.
  [[nodiscard]] virtual OSStatus createProcessTap(const CATapDescription& description,
                                                  AudioObjectID& outTapID) = 0;

  // AudioHardwareDestroyProcessTap.
  [[nodiscard]] virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;

  // AudioHardwareCreateAggregateDevice: its object ID in `outDeviceID`.
  [[nodiscard]] virtual OSStatus createAggregateDevice(
      const AggregateDeviceDescription& description, AudioObjectID& outDeviceID) = 0;

  // AudioHardwareDestroyAggregateDevice.
  [[nodiscard]] virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;

  // AudioDeviceCreateIOProcIDWithBlock: registers `block` on `queue` for
  // `device`; its ID in `outIOProcID`. The block runs only while the device
  // is started for this ID.
  [[nodiscard]] virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID,
                                                         AudioObjectID device,
                                                         dispatch::QueuePtr queue,
                                                         AudioDeviceIOBlock block) = 0;

  // AudioDeviceDestroyIOProcID. After it returns the block is not called
  // again (unless the call is made from the block itself).
  [[nodiscard]] virtual OSStatus destroyIOProcID(AudioObjectID device,
                                                 AudioDeviceIOProcID ioProcID) = 0;

  // AudioDeviceStart: starts `device` for the I/O callback `ioProcID`.
  [[nodiscard]] virtual OSStatus deviceStart(AudioObjectID device,
                                             AudioDeviceIOProcID ioProcID) = 0;

  // AudioDeviceStop. After it returns the block is not called again (unless
  // the call is made from the block itself).
  [[nodiscard]] virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) = 0;
};

// The process-wide HAL: installed once by `main` or per test by a fixture.
Hal& hal();
void installHal(std::shared_ptr<Hal> implementation);

// A string-valued property of `object` read through `hal()` as valid UTF-8
// (ill-formed bytes become U+FFFD); nothing when the read fails or the
// reference is null.
std::optional<std::string> readStringProperty(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address);

}  // namespace platform
