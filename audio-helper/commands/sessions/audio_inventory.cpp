#include "audio-helper/commands/sessions/audio_inventory.h"

#include <algorithm>
#include <cstdint>

#include "audio-helper/audio/devices/audio_devices.h"
#include "audio-helper/platform/hal.h"

namespace AudioInventory {
namespace {

using namespace platform;

// A 32-bit property; nothing when the object lacks it or the read fails.
std::optional<std::uint32_t> readUInt32(AudioObjectID object,
                                        AudioObjectPropertySelector selector) {
  const auto where = propertyAddress(selector);
  if (!hal().hasProperty(object, where)) return std::nullopt;
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (hal().getPropertyData(object, where, size, &value) != kAudioHardwareNoError) {
    return std::nullopt;
  }
  return value;
}

// A string property; nothing when it is missing, unreadable or null.
std::optional<std::string> readString(AudioObjectID object, AudioObjectPropertySelector selector) {
  const auto where = propertyAddress(selector);
  if (!hal().hasProperty(object, where)) return std::nullopt;
  return readStringProperty(object, where);
}

bool hasStreams(AudioObjectID device, AudioObjectPropertyScope scope) {
  std::uint32_t size = 0;
  return hal().getPropertyDataSize(device, propertyAddress(kAudioDevicePropertyStreams, scope),
                                   size) == kAudioHardwareNoError &&
         size != 0;
}

}  // namespace

std::optional<std::vector<AudioProcess>> audioProcesses() {
  const auto list = propertyAddress(kAudioHardwarePropertyProcessObjectList);
  if (!hal().hasProperty(kAudioObjectSystemObject, list)) return std::nullopt;
  std::uint32_t size = 0;
  if (hal().getPropertyDataSize(kAudioObjectSystemObject, list, size) != kAudioHardwareNoError) {
    return std::nullopt;
  }
  std::vector<AudioProcess> processes;
  if (size == 0) return processes;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  std::uint32_t read = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
  if (hal().getPropertyData(kAudioObjectSystemObject, list, read, ids.data()) !=
      kAudioHardwareNoError) {
    return std::nullopt;
  }
  ids.resize(std::min<std::size_t>(ids.size(), read / sizeof(AudioObjectID)));

  for (AudioObjectID id : ids) {
    const auto pid = readUInt32(id, kAudioProcessPropertyPID);
    if (!pid) continue;
    AudioProcess process;
    process.pid = static_cast<std::int32_t>(*pid);
    process.bundleId = readString(id, kAudioProcessPropertyBundleID).value_or("");
    process.input = readUInt32(id, kAudioProcessPropertyIsRunningInput) == 1u;
    process.output = readUInt32(id, kAudioProcessPropertyIsRunningOutput) == 1u;
    processes.push_back(std::move(process));
  }
  return processes;
}

std::map<std::string, DeviceDirection> deviceDirections() {
  std::map<std::string, DeviceDirection> directions;
  for (AudioObjectID device : AudioDevices::allDeviceIDs()) {
    const DeviceDirection direction{hasStreams(device, kAudioDevicePropertyScopeInput),
                                    hasStreams(device, kAudioDevicePropertyScopeOutput)};
    if (!direction.hasInput && !direction.hasOutput) continue;
    for (const auto& key : {readString(device, kAudioDevicePropertyDeviceUID),
                            readString(device, kAudioObjectPropertyName)}) {
      if (!key || key->empty()) continue;
      const auto it = directions.find(*key);
      if (it != directions.end()) {
        it->second = it->second.merged(direction);
      } else {
        directions.emplace(*key, direction);
      }
    }
  }
  return directions;
}

}  // namespace AudioInventory
