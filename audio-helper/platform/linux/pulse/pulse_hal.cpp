/*
 * Answers HAL property queries and listener registrations from the mirrored server world together
 * with the taps and aggregates that `TapDevices` made locally. Every read goes through `lookUp`,
 * which takes one snapshot of both and sets the status. A missing object is a bad-object error and
 * a missing property is an unknown-property error. Listeners can only be added for properties that
 * exist. World changes from the mirror are diffed into changes and posted to matching listeners. A
 * change in the local device set is posted as a change of the system object's device list. Tap,
 * aggregate and IO-proc calls are forwarded to `TapDevices`.
 */
#include "audio-helper/platform/linux/pulse/pulse_hal.h"

#include <algorithm>

namespace platform::linux_os::pulse {

// The `taps_` initializer reads the member `mirror_`, not the moved-from parameter.
PulseHal::PulseHal(std::shared_ptr<Mirror> mirror)
    : mirror_(std::move(mirror)), taps_(std::make_unique<TapDevices>(mirror_, [this] {
        notify({{kAudioObjectSystemObject, kAudioHardwarePropertyDevices}});
      })) {
  // Subscribed in the body, once `taps_` exists, because `onWorld` posts to listeners.
  observer_ = mirror_->addObserver(
      [this](const World& before, const World& after) { onWorld(before, after); });
}

PulseHal::~PulseHal() { mirror_->removeObserver(observer_); }

PulseHal::Snapshot PulseHal::snapshot() const {
  // One snapshot per lookup, so existence and the value are both judged on the same world and the
  // same local list.
  return Snapshot{mirror_->world(), taps_->objects()};
}

PulseHal::Lookup PulseHal::lookUp(AudioObjectID object,
                                  const AudioObjectPropertyAddress& address) const {
  const Snapshot s = snapshot();
  Lookup found;
  found.value = propertyValue(*s.world, s.local, object, address);
  // Existence is checked first, so a missing object reports bad object even when no value was
  // found.
  if (!objectExists(*s.world, s.local, object))
    found.status = kAudioHardwareBadObjectError;
  else if (!found.value)
    found.status = kAudioHardwareUnknownPropertyError;
  return found;
}

bool PulseHal::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return lookUp(object, address).value.has_value();
}

OSStatus PulseHal::getPropertyDataSize(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       std::uint32_t& outDataSize) {
  const Lookup found = lookUp(object, address);
  // On error `outDataSize` is left unchanged.
  if (found.status == kAudioHardwareNoError) outDataSize = found.value->size();
  return found.status;
}

OSStatus PulseHal::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t& ioDataSize, void* outData) {
  const Lookup found = lookUp(object, address);
  return found.status == kAudioHardwareNoError ? found.value->read(ioDataSize, outData)
                                               : found.status;
}

OSStatus PulseHal::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t& ioDataSize, StringRef& outData) {
  const Lookup found = lookUp(object, address);
  return found.status == kAudioHardwareNoError ? found.value->readString(ioDataSize, outData)
                                               : found.status;
}

OSStatus PulseHal::addPropertyListenerBlock(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            dispatch::QueuePtr queue,
                                            AudioObjectPropertyListenerBlock block) {
  // A null queue or an empty block is refused before any lookup. Otherwise the lookup's status
  // decides, so a listener is stored only for a property that answers now.
  OSStatus status = kAudioHardwareIllegalOperationError;
  if (queue && block && *block) status = lookUp(object, address).status;
  if (status == kAudioHardwareNoError) {
    dispatch::MutexLock guard(lock_);
    listeners_.add({object, address, std::move(queue), std::move(block)});
  }
  return status;
}

OSStatus PulseHal::removePropertyListenerBlock(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               dispatch::QueuePtr queue,
                                               AudioObjectPropertyListenerBlock block) {
  dispatch::MutexLock guard(lock_);
  // A listener is removed only when all four parts match a stored one. No match gives illegal
  // operation.
  return listeners_.remove({object, address, std::move(queue), std::move(block)})
             ? kAudioHardwareNoError
             : kAudioHardwareIllegalOperationError;
}

void PulseHal::onWorld(const World& before, const World& after) {
  notify(changesBetween(before, after));
}

void PulseHal::notify(const std::vector<Change>& changes) {
  // The posts are gathered under `lock_` and run after it is released, so `lock_` is not held
  // while any listener's post runs.
  std::vector<PropertyListeners::Post> posts;
  {
    dispatch::MutexLock guard(lock_);
    for (const Change& change : changes)
      for (auto& post : listeners_.postsFor(change.object, change.selector))
        posts.push_back(std::move(post));
  }
  for (const auto& post : posts) post();
}

OSStatus PulseHal::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   const CATapDescription& description) {
  // The tap description is the only settable property; anything else is unknown.
  if (address.mSelector != kAudioTapPropertyDescription) return kAudioHardwareUnknownPropertyError;
  return taps_->setTapDescription(object, description);
}

OSStatus PulseHal::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
  return taps_->createProcessTap(description, outTapID);
}

OSStatus PulseHal::destroyProcessTap(AudioObjectID tapID) {
  return taps_->destroyProcessTap(tapID);
}

OSStatus PulseHal::createAggregateDevice(const AggregateDeviceDescription& description,
                                         AudioObjectID& outDeviceID) {
  return taps_->createAggregateDevice(description, outDeviceID);
}

OSStatus PulseHal::destroyAggregateDevice(AudioObjectID deviceID) {
  return taps_->destroyAggregateDevice(deviceID);
}

OSStatus PulseHal::createIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID device,
                                           dispatch::QueuePtr queue, AudioDeviceIOBlock block) {
  return taps_->createIOProcIDWithBlock(outIOProcID, device, std::move(queue), std::move(block));
}

OSStatus PulseHal::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  return taps_->destroyIOProcID(device, ioProcID);
}

OSStatus PulseHal::deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  return taps_->deviceStart(device, ioProcID);
}

OSStatus PulseHal::deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  return taps_->deviceStop(device, ioProcID);
}

}  // namespace platform::linux_os::pulse
