/*
 * Builds property values of each kind and answers size and read requests on them. `read` serves
 * only byte values, under the fixed-size and whole-item rules, while `readString` serves only
 * string values, so each kind fails the read it cannot serve.
 */
#include "audio-helper/platform/hal_property_value.h"

#include <algorithm>
#include <utility>

namespace platform {

HalPropertyValue HalPropertyValue::list(const std::vector<AudioObjectID>& ids) {
  HalPropertyValue v;
  v.data.resize(ids.size() * sizeof(AudioObjectID));
  // The copy is skipped for an empty list, whose data pointer may be null.
  if (!ids.empty()) std::memcpy(v.data.data(), ids.data(), v.data.size());
  v.fixedSize = false;
  v.itemSize = sizeof(AudioObjectID);
  return v;
}

HalPropertyValue HalPropertyValue::string(StringRef text) {
  HalPropertyValue v;
  v.kind = Kind::string;
  v.text = std::move(text);
  return v;
}

HalPropertyValue HalPropertyValue::opaque() {
  HalPropertyValue v;
  v.kind = Kind::opaque;
  return v;
}

HalPropertyValue HalPropertyValue::streamConfiguration(const std::vector<std::uint32_t>& channels) {
  const auto count = std::uint32_t(channels.size());
  HalPropertyValue v;
  v.data.assign(audioBufferListSize(count), 0);
  // The storage is zero-filled, the count goes into the header, and buffer i goes at offset
  // audioBufferListSize(i), which is 8 + 16·i bytes (24 for the second buffer).
  std::memcpy(v.data.data(), &count, sizeof count);
  for (std::uint32_t i = 0; i < count; ++i) {
    AudioBuffer buffer;
    buffer.mNumberChannels = channels[i];
    std::memcpy(v.data.data() + audioBufferListSize(i), &buffer, sizeof buffer);
  }
  return v;
}

std::uint32_t HalPropertyValue::size() const {
  return kind == Kind::bytes ? std::uint32_t(data.size()) : kStringRefSize;
}

OSStatus HalPropertyValue::read(std::uint32_t& ioDataSize, void* outData) const {
  if (kind != Kind::bytes) return kAudioHardwareUnsupportedOperationError;
  const std::uint32_t whole = size();
  if (fixedSize && ioDataSize < whole) return kAudioHardwareBadPropertySizeError;
  std::uint32_t n = std::min(ioDataSize, whole);
  // Only whole items are delivered: a list of three IDs (12 bytes) read into a 10-byte block gives
  // 10 - 10 % 4 = 8 bytes.
  n -= n % itemSize;
  if (n > 0 && outData == nullptr) return kAudioHardwareIllegalOperationError;
  if (n > 0) std::memcpy(outData, data.data(), n);
  ioDataSize = n;
  return kAudioHardwareNoError;
}

OSStatus HalPropertyValue::readString(std::uint32_t& ioDataSize, StringRef& outData) const {
  if (kind != Kind::string || ioDataSize < kStringRefSize)
    return kAudioHardwareBadPropertySizeError;
  outData = text;
  ioDataSize = kStringRefSize;
  return kAudioHardwareNoError;
}

}  // namespace platform
