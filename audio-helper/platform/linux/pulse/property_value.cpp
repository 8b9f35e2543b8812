/*
 * Answers property queries for the system object, devices, processes and this program's own taps
 * and aggregate devices, built from a snapshot of the server's World plus the local objects.
 * propertyValue picks the owner of an id in a fixed order and hands the selector and scope to one
 * per-kind helper; objectExists uses the same lookups to say whether an id is known. An empty
 * optional means the object has no such property at that address.
 */
#include "audio-helper/platform/linux/pulse/property_value.h"

#include <algorithm>
#include <cstring>

namespace platform::linux_os::pulse {

namespace {

// A device's stream configuration in one direction: one buffer when it has
// the stream.
HalPropertyValue streamConfiguration(std::uint32_t channels, AudioObjectID stream) {
  // The buffer's channel count is the device's; a zero stream id gives an empty configuration, so
  // a sink without a capture stream reports no input buffers.
  return HalPropertyValue::streamConfiguration(stream ? std::vector{channels}
                                                      : std::vector<std::uint32_t>{});
}

// Zero marks a missing stream; dropping it keeps lists free of id 0, e.g. {0, 42} becomes {42}.
std::vector<AudioObjectID> present(std::initializer_list<AudioObjectID> ids) {
  std::vector<AudioObjectID> out;
  for (AudioObjectID id : ids)
    if (id) out.push_back(id);
  return out;
}

bool isGlobal(const AudioObjectPropertyAddress& a) {
  return a.mScope == kAudioObjectPropertyScopeGlobal;
}

// The selectors are distinct, so at most one branch sets v; an unknown selector leaves it empty.
std::optional<HalPropertyValue> systemValue(const World& world,
                                            const std::vector<LocalObject>& local,
                                            AudioObjectPropertySelector selector) {
  std::optional<HalPropertyValue> v;
  if (selector == kAudioHardwarePropertyDefaultInputDevice)
    v = HalPropertyValue::fixed(world.defaultInput);
  if (selector == kAudioHardwarePropertyDefaultOutputDevice)
    v = HalPropertyValue::fixed(world.defaultOutput);
  if (selector == kAudioHardwarePropertyDevices) {
    std::vector<AudioObjectID> ids;
    for (const DeviceObject& d : world.devices) ids.push_back(d.id);
    // Aggregates are listed as devices after the server's, but taps are not devices and stay out
    // of the list.
    for (const LocalObject& o : local)
      if (!o.isTap) ids.push_back(o.id);
    v = HalPropertyValue::list(ids);
  }
  if (selector == kAudioHardwarePropertyProcessObjectList) {
    std::vector<AudioObjectID> ids;
    for (const ProcessObject& p : world.processes) ids.push_back(p.id);
    v = HalPropertyValue::list(ids);
  }
  // A notice more than a value: it changes when the server comes back.
  if (selector == kAudioHardwarePropertyServiceRestarted) v = HalPropertyValue::fixed(0u);
  return v;
}

// Scoped answers come first; the remaining properties exist only in the global scope.
std::optional<HalPropertyValue> deviceValue(const DeviceObject& d,
                                            const AudioObjectPropertyAddress& a) {
  std::optional<HalPropertyValue> v;
  const bool input = a.mScope == kAudioDevicePropertyScopeInput;
  const bool output = a.mScope == kAudioDevicePropertyScopeOutput;
  const auto s = a.mSelector;
  if (s == kAudioDevicePropertyStreamConfiguration && (input || output))
    v = streamConfiguration(d.channels, input ? d.inputStream : d.outputStream);
  if (s == kAudioDevicePropertyStreams && input)
    v = HalPropertyValue::list(present({d.inputStream}));
  if (s == kAudioDevicePropertyStreams && output)
    v = HalPropertyValue::list(present({d.outputStream}));
  // A global-scope stream list holds both directions, input first, each only if present.
  if (s == kAudioDevicePropertyStreams && isGlobal(a))
    v = HalPropertyValue::list(present({d.inputStream, d.outputStream}));
  // Asking a device's name or rate in the input or output scope yields nothing rather than the
  // global value.
  if (!isGlobal(a)) return v;
  if (s == kAudioDevicePropertyDeviceUID) v = HalPropertyValue::string(d.uid);
  if (s == kAudioObjectPropertyName) v = HalPropertyValue::string(d.name);
  if (s == kAudioDevicePropertyTransportType) v = HalPropertyValue::fixed(d.transport);
  if (s == kAudioDevicePropertyNominalSampleRate) v = HalPropertyValue::fixed(d.rate);
  if (s == kAudioDeviceProcessorOverload) v = HalPropertyValue::fixed(std::uint32_t(0));
  return v;
}

std::optional<HalPropertyValue> processValue(const ProcessObject& p,
                                             AudioObjectPropertySelector s) {
  std::optional<HalPropertyValue> v;
  // The pid is reported as a signed 32-bit value and the running flags as 0 or 1 in a 32-bit
  // unsigned.
  if (s == kAudioProcessPropertyPID) v = HalPropertyValue::fixed(std::int32_t(p.pid));
  if (s == kAudioProcessPropertyBundleID) v = HalPropertyValue::string(p.bundleID);
  if (s == kAudioProcessPropertyIsRunningInput)
    v = HalPropertyValue::fixed(std::uint32_t(p.runningInput ? 1 : 0));
  if (s == kAudioProcessPropertyIsRunningOutput)
    v = HalPropertyValue::fixed(std::uint32_t(p.runningOutput ? 1 : 0));
  return v;
}

// A tap answers only its format and name in the global scope; an aggregate is input-only, so
// output-scope stream queries return nothing.
std::optional<HalPropertyValue> localValue(const LocalObject& o,
                                           const AudioObjectPropertyAddress& a) {
  std::optional<HalPropertyValue> v;
  const auto s = a.mSelector;
  const bool input = a.mScope == kAudioDevicePropertyScopeInput;
  if (o.isTap) {
    if (isGlobal(a) && s == kAudioTapPropertyFormat) v = HalPropertyValue::fixed(o.format);
    if (isGlobal(a) && s == kAudioObjectPropertyName) v = HalPropertyValue::string(o.name);
    return v;
  }
  if (s == kAudioDevicePropertyStreamConfiguration && input)
    v = HalPropertyValue::streamConfiguration({o.format.mChannelsPerFrame});
  if (s == kAudioDevicePropertyStreams && (input || isGlobal(a)))
    v = HalPropertyValue::list({o.inputStream});
  if (!isGlobal(a)) return v;
  if (s == kAudioDevicePropertyDeviceUID) v = HalPropertyValue::string(o.uid);
  if (s == kAudioObjectPropertyName) v = HalPropertyValue::string(o.name);
  if (s == kAudioDevicePropertyTransportType)
    v = HalPropertyValue::fixed(kAudioDeviceTransportTypeAggregate);
  if (s == kAudioDevicePropertyNominalSampleRate) v = HalPropertyValue::fixed(o.format.mSampleRate);
  // The sub-device list exists but carries no readable contents.
  if (s == kAudioAggregateDevicePropertyFullSubDeviceList) v = HalPropertyValue::opaque();
  return v;
}

// Matching the input stream id too lets an aggregate's stream resolve to its owner; the first
// match wins.
const LocalObject* findLocal(const std::vector<LocalObject>& local, AudioObjectID id) {
  auto it = std::find_if(local.begin(), local.end(),
                         [id](const LocalObject& o) { return o.id == id || o.inputStream == id; });
  return it == local.end() ? nullptr : &*it;
}

}  // namespace

// Stream ids of world devices and of aggregates count as existing objects even though
// propertyValue answers nothing for the latter.
bool objectExists(const World& world, const std::vector<LocalObject>& local, AudioObjectID object) {
  return object == kAudioObjectSystemObject || world.device(object) || world.process(object) ||
         world.deviceOfStream(object) || findLocal(local, object);
}

std::optional<HalPropertyValue> propertyValue(const World& world,
                                              const std::vector<LocalObject>& local,
                                              AudioObjectID object,
                                              const AudioObjectPropertyAddress& address) {
  std::optional<HalPropertyValue> v;
  // Only the main element carries properties; any other element yields nothing.
  if (address.mElement != kAudioObjectPropertyElementMain) return v;
  const LocalObject* mine = findLocal(local, object);
  // The order decides ambiguous ids: the system object, then server devices, then processes, then
  // local objects.
  if (object == kAudioObjectSystemObject && isGlobal(address))
    v = systemValue(world, local, address.mSelector);
  else if (const DeviceObject* d = world.device(object))
    v = deviceValue(*d, address);
  else if (const ProcessObject* p = world.process(object); p && isGlobal(address))
    v = processValue(*p, address.mSelector);
  else if (mine && mine->id == object)
    v = localValue(*mine, address);
  return v;
}

}  // namespace platform::linux_os::pulse
