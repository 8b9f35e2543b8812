// The HAL's answer for one property of one object of the mirrored world (read
// by the rules of `HalPropertyValue`, which the simulated HAL shares). Scopes
// and elements are checked as the platform checks them: the main element
// only; global, or input / output for a device's stream configuration and
// streams.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "audio-helper/platform/hal_property_value.h"
#include "audio-helper/platform/hal_types.h"
#include "audio-helper/platform/linux/pulse/world.h"

namespace platform::linux_os::pulse {

// The objects the HAL made itself, which the server does not know: process
// taps and the aggregate devices around them.
struct LocalObject {
  AudioObjectID id = 0;
  bool isTap = false;
  StringRef uid;
  StringRef name;
  AudioStreamBasicDescription format;  // a tap's stream format, an aggregate's input
  AudioObjectID inputStream = 0;       // an aggregate's input stream
};

bool objectExists(const World& world, const std::vector<LocalObject>& local, AudioObjectID object);

std::optional<HalPropertyValue> propertyValue(const World& world,
                                              const std::vector<LocalObject>& local,
                                              AudioObjectID object,
                                              const AudioObjectPropertyAddress& address);

}  // namespace platform::linux_os::pulse
