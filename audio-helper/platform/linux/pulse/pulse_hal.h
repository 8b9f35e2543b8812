// The HAL over the sound server: property answers from the mirrored world
// (devices, defaults, process objects, and the taps and aggregate devices
// this HAL made), listener blocks fired when the world changes, and the
// process taps, aggregate devices and I/O callbacks of `TapDevices`.
//
// Property reads never wait for the server: they read the latest world the
// mirror published. A listener block runs on its queue once per change of
// its property, as the platform's does; a change of the default device is
// reported only when the device really differs.
//
// Threading: any method from any thread (not from the connection's main-loop
// thread). A leaf lock guards the listener list and the local objects, and
// is never held while a block is posted or the server is asked.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/hal.h"
#include "audio-helper/platform/linux/pulse/mirror.h"
#include "audio-helper/platform/linux/pulse/property_value.h"
#include "audio-helper/platform/linux/pulse/tap_devices.h"
#include "audio-helper/platform/property_listeners.h"

namespace platform::linux_os::pulse {

class PulseHal final : public Hal {
 public:
  explicit PulseHal(std::shared_ptr<Mirror> mirror);
  ~PulseHal() override;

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
  struct Snapshot {
    std::shared_ptr<const World> world;
    std::vector<LocalObject> local;
  };
  // A property's value, or why there is none.
  struct Lookup {
    OSStatus status = kAudioHardwareNoError;
    std::optional<HalPropertyValue> value;
  };
  Snapshot snapshot() const;
  Lookup lookUp(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
  void onWorld(const World& before, const World& after);  // on the mirror's queue
  void notify(const std::vector<Change>& changes);

  std::shared_ptr<Mirror> mirror_;
  std::unique_ptr<TapDevices> taps_;
  int observer_ = 0;
  mutable dispatch::Mutex lock_;
  PropertyListeners listeners_ GUARDED_BY(lock_);
};

}  // namespace platform::linux_os::pulse
