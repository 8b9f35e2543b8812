// The HAL's answer for one property of one object of the mirrored world, and
// the rules by which a caller's block receives it: a fixed-size value must
// fit whole, a list delivers the whole items that fit, a string arrives as a
// reference. Scopes and elements are checked as the platform checks them:
// the main element only; global, or input / output for a device's stream
// configuration and streams.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "audio-helper/platform/hal_types.h"
#include "audio-helper/platform/linux/pulse/world.h"

namespace platform::linux_os::pulse {

struct PropertyValue {
  enum class Kind { bytes, string, opaque } kind = Kind::bytes;
  std::vector<std::uint8_t> data;
  bool fixedSize = true;       // the caller's block must hold all of it
  std::uint32_t itemSize = 1;  // lists deliver whole items only
  StringRef text;

  static PropertyValue list(const std::vector<AudioObjectID>& ids);
  static PropertyValue string(StringRef text);
  template <class T>
  static PropertyValue fixed(const T& value);
  std::uint32_t size() const;
};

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

std::optional<PropertyValue> propertyValue(const World& world,
                                           const std::vector<LocalObject>& local,
                                           AudioObjectID object,
                                           const AudioObjectPropertyAddress& address);

// Delivers `value` into the caller's block of `ioDataSize` bytes.
OSStatus readValue(const PropertyValue& value, std::uint32_t& ioDataSize, void* outData);

}  // namespace platform::linux_os::pulse
