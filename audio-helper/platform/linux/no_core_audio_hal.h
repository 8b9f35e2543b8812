// Linux has no Core Audio. Every call answers honestly that the platform
// cannot do it: `kAudioHardwareUnsupportedOperationError` ('unop'), which
// the helper's messages show as "1970171760 ('unop')"; `hasProperty` says
// no. Out-parameters are left as the caller preset them, no listener or
// I/O block is ever kept, and nothing is created.
//
// Threading: any thread; no state.
#pragma once

#include "audio-helper/platform/hal.h"

namespace platform::linux_os {

class NoCoreAudioHal final : public Hal {
 public:
  static constexpr OSStatus kStatus = kAudioHardwareUnsupportedOperationError;

  bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&,
                               std::uint32_t&) override {
    return kStatus;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t&,
                           void*) override {
    return kStatus;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t&,
                           StringRef&) override {
    return kStatus;
  }
  OSStatus addPropertyListenerBlock(AudioObjectID, const AudioObjectPropertyAddress&,
                                    dispatch::QueuePtr, AudioObjectPropertyListenerBlock) override {
    return kStatus;
  }
  OSStatus removePropertyListenerBlock(AudioObjectID, const AudioObjectPropertyAddress&,
                                       dispatch::QueuePtr,
                                       AudioObjectPropertyListenerBlock) override {
    return kStatus;
  }
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&,
                           const CATapDescription&) override {
    return kStatus;
  }
  OSStatus createProcessTap(const CATapDescription&, AudioObjectID&) override { return kStatus; }
  OSStatus destroyProcessTap(AudioObjectID) override { return kStatus; }
  OSStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID&) override {
    return kStatus;
  }
  OSStatus destroyAggregateDevice(AudioObjectID) override { return kStatus; }
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID&, AudioObjectID, dispatch::QueuePtr,
                                   AudioDeviceIOBlock) override {
    return kStatus;
  }
  OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override { return kStatus; }
  OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override { return kStatus; }
  OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override { return kStatus; }
};

}  // namespace platform::linux_os
