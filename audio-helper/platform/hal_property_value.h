// One property of one object as a HAL holds it, and the rules by which a
// caller's block receives it, so that the simulated HAL and the Linux one
// answer a read the same way: a fixed-size value must fit whole
// (kAudioHardwareBadPropertySizeError), a list delivers the whole items that
// fit, and bytes to deliver need a block (kAudioHardwareIllegalOperationError);
// a string arrives only as a reference through the StringRef read (a bytes
// read of it is kAudioHardwareUnsupportedOperationError), and an opaque value
// (an aggregate's full sub-device list) has a size but cannot be read.
//
// Threading: a plain value and pure functions; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "audio-helper/platform/hal_types.h"

namespace platform {

struct HalPropertyValue {
  enum class Kind { bytes, string, opaque } kind = Kind::bytes;
  std::vector<std::uint8_t> data;
  bool fixedSize = true;       // the caller's block must hold all of it
  std::uint32_t itemSize = 1;  // lists deliver whole items only
  StringRef text;

  template <class T>
  static HalPropertyValue fixed(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    HalPropertyValue v;
    v.data.resize(sizeof(T));
    std::memcpy(v.data.data(), &value, sizeof(T));
    return v;
  }
  static HalPropertyValue list(const std::vector<AudioObjectID>& ids);
  static HalPropertyValue string(StringRef text);
  static HalPropertyValue opaque();
  // A stream configuration: a buffer list with one buffer per stream,
  // carrying only each stream's channel count.
  static HalPropertyValue streamConfiguration(const std::vector<std::uint32_t>& channels);

  // What getPropertyDataSize answers.
  std::uint32_t size() const;

  // Delivers the value into the caller's block of `ioDataSize` bytes and sets
  // `ioDataSize` to what was written; on a failure both stay as they were.
  [[nodiscard]] OSStatus read(std::uint32_t& ioDataSize, void* outData) const;
  // Delivers a string value's reference.
  [[nodiscard]] OSStatus readString(std::uint32_t& ioDataSize, StringRef& outData) const;
};

}  // namespace platform
