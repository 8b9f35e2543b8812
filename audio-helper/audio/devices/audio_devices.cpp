/*
 * Reads Core Audio properties through the platform hal() and turns each into a plain value or an
 * empty optional. defaultInput and defaultFormat first resolve a default device ID from the system
 * object. They then read that device's UID, name, transport, nominal rate and stream
 * configuration, and each of these falls back on its own. objectList reads an ID array from the
 * system object: allDeviceIDs drops its zeros, and processObjectsToExclude reads each object's PID
 * and keeps those that isSelfOrDescendant matches by walking parents through processTable().
 * Nothing is kept between calls.
 */
#include "audio-helper/audio/devices/audio_devices.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio-helper/platform/hal.h"
#include "audio-helper/platform/process_table.h"

using namespace platform;

namespace {

// A 32-bit property; empty when the read fails.
std::optional<std::uint32_t> readUInt32(AudioObjectID object,
                                        AudioObjectPropertySelector selector) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  // Any nonzero status counts as failure, and the value is returned only when the status is 0.
  if (hal().getPropertyData(object, propertyAddress(selector), size, &value) != 0)
    return std::nullopt;
  return value;
}

// Processes below the kernel and launchd have no ancestry worth asking for.
constexpr pid_t kFirstUserPid = 2;
// The PID itself and at most this many of its ancestors are tested.
constexpr int kMaxAncestorSteps = 15;

}  // namespace

bool InputDevice::isBuiltIn() const {
  // rfind from position 0 can only match at the start, so this is a case-sensitive prefix test.
  // "BuiltIn" and "BuiltInMicrophoneDevice" qualify, but "XBuiltIn" and "builtInMic" do not.
  // Either test alone is enough.
  return transport == "BuiltIn" || uid.rfind("BuiltIn", 0) == 0;
}

std::optional<std::string> AudioDevices::stringProperty(std::uint32_t device,
                                                        std::uint32_t selector) {
  return readStringProperty(device, propertyAddress(selector));
}

std::optional<InputDevice> AudioDevices::defaultInput() {
  auto id = defaultDeviceID(kAudioHardwarePropertyDefaultInputDevice);
  // Without a device, no UID, name or transport read takes place.
  if (!id) return std::nullopt;
  InputDevice device;
  device.id = *id;
  // Each field falls back on its own, so a failed UID read still gives the name and transport.
  device.uid = stringProperty(*id, kAudioDevicePropertyDeviceUID).value_or("unknown");
  device.name = stringProperty(*id, kAudioObjectPropertyName).value_or("unknown");
  // An unreadable transport arrives as type 0, which transportName renders as "00000000".
  device.transport = transportName(transportType(*id));
  return device;
}

std::optional<std::uint32_t> AudioDevices::defaultDeviceID(std::uint32_t selector) {
  auto id = readUInt32(kAudioObjectSystemObject, selector);
  // kAudioObjectUnknown (0) means there is no default device, so it is refused like a failed read.
  if (!id || *id == kAudioObjectUnknown) return std::nullopt;
  return id;
}

std::uint32_t AudioDevices::transportType(std::uint32_t device) {
  return readUInt32(device, kAudioDevicePropertyTransportType).value_or(0);
}

std::string AudioDevices::transportName(std::uint32_t type) {
  switch (type) {
    case kAudioDeviceTransportTypeAirPlay:
      return "AirPlay";
    case kAudioDeviceTransportTypeBluetoothLE:
      return "BluetoothLE";
    case kAudioDeviceTransportTypeBuiltIn:
      return "BuiltIn";
    case kAudioDeviceTransportTypeBluetooth:
      return "Bluetooth";
    case kAudioDeviceTransportTypeDisplayPort:
      return "DisplayPort";
    case kAudioDeviceTransportTypeAggregate:
      return "Aggregate";
    case kAudioDeviceTransportTypeThunderbolt:
      return "Thunderbolt";
    case kAudioDeviceTransportTypeUSB:
      return "USB";
    case kAudioDeviceTransportTypeVirtual:
      return "Virtual";
    default: {
      char hex[9];
      // Eight hex digits plus the terminator fill hex[9] exactly. For example, 0xABCDEF01 gives
      // "abcdef01".
      std::snprintf(hex, sizeof hex, "%08x", type);
      return hex;
    }
  }
}

std::string AudioDevices::transportClass(std::uint32_t type) {
  // This table is not a coarser copy of transportName. AutoAggregate has no name there and prints
  // in hex, yet it classes as "aggregate". AirPlay, DisplayPort and Thunderbolt have names but
  // class as "other".
  switch (type) {
    case kAudioDeviceTransportTypeBluetoothLE:
    case kAudioDeviceTransportTypeBluetooth:
      return "bluetooth";
    case kAudioDeviceTransportTypeBuiltIn:
      return "builtIn";
    case kAudioDeviceTransportTypeAutoAggregate:
    case kAudioDeviceTransportTypeAggregate:
      return "aggregate";
    case kAudioDeviceTransportTypeUSB:
      return "usb";
    case kAudioDeviceTransportTypeVirtual:
      return "virtual";
    default:
      return "other";
  }
}

std::optional<std::int64_t> AudioDevices::nominalRate(std::uint32_t device) {
  double rate = 0;
  std::uint32_t size = sizeof rate;
  if (hal().getPropertyData(device, propertyAddress(kAudioDevicePropertyNominalSampleRate), size,
                            &rate) != 0)
    return std::nullopt;
  // The test is written as !(rate > 0) so that NaN, which fails every comparison, is refused along
  // with 0, -0.0 and negatives. A positive denormal passes and rounds to 0.
  if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
  // A rate past the range of the answer is as implausible as a negative one
  // (and would not round to a defined value).
  if (rate >= 9.2e18) return std::nullopt;
  // llround rounds halves away from zero: 44099.5 gives 44100, and 8000.49 gives 8000.
  return static_cast<std::int64_t>(std::llround(rate));
}

std::optional<std::int64_t> AudioDevices::channelCount(std::uint32_t device, std::uint32_t scope) {
  const auto address = propertyAddress(kAudioDevicePropertyStreamConfiguration, scope);
  std::uint32_t size = 0;
  if (hal().getPropertyDataSize(device, address, size) != 0) return std::nullopt;
  // Less than a header with one buffer: no stream in this scope.
  if (size < audioBufferListSize(1)) return std::nullopt;
  // 8-byte aligned storage for the buffer list.
  std::vector<std::uint64_t> block((size + 7) / 8, 0);
  std::uint32_t ioSize = size;
  if (hal().getPropertyData(device, address, ioSize, block.data()) != 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
  std::uint32_t buffers = 0;
  // The header's buffer count is copied out with memcpy rather than read through a cast of the
  // block.
  std::memcpy(&buffers, bytes, sizeof buffers);
  // Only buffers that lie inside the block are read, whatever the header
  // claims.
  std::uint32_t fit = (size - audioBufferListSize(0)) / sizeof(AudioBuffer);
  std::int64_t channels = 0;
  // The loop stops at whichever is smaller, the header's count or the fit.
  for (std::uint32_t i = 0; i < buffers && i < fit; ++i) {
    std::uint32_t count = 0;
    // audioBufferListSize(i) serves as the byte offset of entry i, and the channel field is read
    // at its offsetof within that entry.
    std::memcpy(&count, bytes + audioBufferListSize(i) + offsetof(AudioBuffer, mNumberChannels),
                sizeof count);
    channels += count;
  }
  // Streams that exist but have zero channels give 0, not an empty answer.
  return channels;
}

std::optional<DefaultDeviceFormat> AudioDevices::defaultFormat(std::uint32_t selector,
                                                               std::uint32_t scope) {
  auto id = defaultDeviceID(selector);
  if (!id) return std::nullopt;
  // Transport class, rate and channels are read separately, so one failure leaves the other fields
  // filled.
  return DefaultDeviceFormat{transportClass(transportType(*id)), nominalRate(*id),
                             channelCount(*id, scope)};
}

std::pair<std::optional<DefaultDeviceFormat>, std::optional<DefaultDeviceFormat>>
AudioDevices::defaultFormats() {
  // Each side resolves its own default device, so a missing input does not affect the output's
  // answer.
  auto input =
      defaultFormat(kAudioHardwarePropertyDefaultInputDevice, kAudioDevicePropertyScopeInput);
  auto output =
      defaultFormat(kAudioHardwarePropertyDefaultOutputDevice, kAudioDevicePropertyScopeOutput);
  return {std::move(input), std::move(output)};
}

std::vector<std::uint32_t> AudioDevices::objectList(std::uint32_t selector) {
  const auto address = propertyAddress(selector);
  std::uint32_t size = 0;
  if (hal().getPropertyDataSize(kAudioObjectSystemObject, address, size) != 0) return {};
  // Fewer than 4 bytes cannot hold one ID. A size that is not a multiple of 4 is truncated, so 7
  // bytes gives one slot.
  if (size <= 3) return {};
  std::vector<std::uint32_t> slots(size / 4, 0);
  std::uint32_t ioSize = std::uint32_t(slots.size() * 4);
  if (hal().getPropertyData(kAudioObjectSystemObject, address, ioSize, slots.data()) != 0)
    return {};
  // Slots the read leaves unwritten keep their initial 0; allDeviceIDs drops them.
  return slots;
}

std::vector<std::uint32_t> AudioDevices::allDeviceIDs() {
  std::vector<std::uint32_t> devices;
  for (std::uint32_t id : objectList(kAudioHardwarePropertyDevices))
    if (id != 0) devices.push_back(id);
  return devices;
}

std::int64_t AudioDevices::aggregateCount(const std::vector<std::uint32_t>& devices) {
  std::int64_t count = 0;
  for (std::uint32_t id : devices)
    if (hal().hasProperty(id, propertyAddress(kAudioAggregateDevicePropertyFullSubDeviceList)))
      ++count;
  return count;
}

std::vector<std::uint32_t> AudioDevices::processObjectsToExclude(const std::set<pid_t>& pids) {
  // An empty set returns before any HAL query or process lookup.
  if (pids.empty()) return {};
  std::vector<std::uint32_t> kept;
  for (std::uint32_t object : objectList(kAudioHardwarePropertyProcessObjectList)) {
    std::int32_t pid = 0;
    std::uint32_t size = sizeof pid;
    // An object whose PID cannot be read is skipped without failing the rest of the list.
    if (hal().getPropertyData(object, propertyAddress(kAudioProcessPropertyPID), size, &pid) != 0)
      continue;
    if (isSelfOrDescendant(pid, pids)) kept.push_back(object);
  }
  return kept;
}

bool AudioDevices::isSelfOrDescendant(pid_t pid, const std::set<pid_t>& pids) {
  pid_t current = pid;
  for (int steps = 0;;) {
    // The set is tested before the PID floor, so 1 or 0 in pids still matches.
    if (pids.count(current)) return true;
    // PIDs 0 and 1 end the walk without a lookup.
    if (current < kFirstUserPid) return false;
    auto parent = processTable().parentPid(current);
    if (!parent) return false;
    // A process recorded as its own parent would otherwise loop forever.
    if (*parent == current) return false;
    // Each lookup bumps steps, and the 16th ends the walk, so pid and its 15 nearest ancestors are
    // tested. For example, a walk from 1015 reaches 1000, but one from 1016 does not.
    if (++steps > kMaxAncestorSteps) return false;
    current = *parent;
  }
}
