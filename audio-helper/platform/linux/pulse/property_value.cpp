#include "audio-helper/platform/linux/pulse/property_value.h"

#include <algorithm>
#include <cstring>

namespace platform::linux_os::pulse {

namespace {

// A stream configuration: a buffer list with one buffer per stream, carrying
// only the channel count.
PropertyValue streamConfiguration(std::uint32_t channels, bool present) {
  const std::uint32_t count = present ? 1 : 0;
  PropertyValue v;
  v.data.assign(audioBufferListSize(count), 0);
  std::memcpy(v.data.data(), &count, sizeof count);
  if (present) {
    AudioBuffer buffer;
    buffer.mNumberChannels = channels;
    std::memcpy(v.data.data() + audioBufferListSize(0), &buffer, sizeof buffer);
  }
  return v;
}

std::vector<AudioObjectID> present(std::initializer_list<AudioObjectID> ids) {
  std::vector<AudioObjectID> out;
  for (AudioObjectID id : ids)
    if (id) out.push_back(id);
  return out;
}

bool isGlobal(const AudioObjectPropertyAddress& a) {
  return a.mScope == kAudioObjectPropertyScopeGlobal;
}

std::optional<PropertyValue> systemValue(const World& world, const std::vector<LocalObject>& local,
                                         AudioObjectPropertySelector selector) {
  std::optional<PropertyValue> v;
  if (selector == kAudioHardwarePropertyDefaultInputDevice)
    v = PropertyValue::fixed(world.defaultInput);
  if (selector == kAudioHardwarePropertyDefaultOutputDevice)
    v = PropertyValue::fixed(world.defaultOutput);
  if (selector == kAudioHardwarePropertyDevices) {
    std::vector<AudioObjectID> ids;
    for (const DeviceObject& d : world.devices) ids.push_back(d.id);
    for (const LocalObject& o : local)
      if (!o.isTap) ids.push_back(o.id);
    v = PropertyValue::list(ids);
  }
  if (selector == kAudioHardwarePropertyProcessObjectList) {
    std::vector<AudioObjectID> ids;
    for (const ProcessObject& p : world.processes) ids.push_back(p.id);
    v = PropertyValue::list(ids);
  }
  return v;
}

std::optional<PropertyValue> deviceValue(const DeviceObject& d,
                                         const AudioObjectPropertyAddress& a) {
  std::optional<PropertyValue> v;
  const bool input = a.mScope == kAudioDevicePropertyScopeInput;
  const bool output = a.mScope == kAudioDevicePropertyScopeOutput;
  const auto s = a.mSelector;
  if (s == kAudioDevicePropertyStreamConfiguration && (input || output))
    v = streamConfiguration(d.channels, input ? d.inputStream != 0 : d.outputStream != 0);
  if (s == kAudioDevicePropertyStreams && input) v = PropertyValue::list(present({d.inputStream}));
  if (s == kAudioDevicePropertyStreams && output)
    v = PropertyValue::list(present({d.outputStream}));
  if (s == kAudioDevicePropertyStreams && isGlobal(a))
    v = PropertyValue::list(present({d.inputStream, d.outputStream}));
  if (!isGlobal(a)) return v;
  if (s == kAudioDevicePropertyDeviceUID) v = PropertyValue::string(d.uid);
  if (s == kAudioObjectPropertyName) v = PropertyValue::string(d.name);
  if (s == kAudioDevicePropertyTransportType) v = PropertyValue::fixed(d.transport);
  if (s == kAudioDevicePropertyNominalSampleRate) v = PropertyValue::fixed(d.rate);
  if (s == kAudioDeviceProcessorOverload) v = PropertyValue::fixed(std::uint32_t(0));
  return v;
}

std::optional<PropertyValue> processValue(const ProcessObject& p, AudioObjectPropertySelector s) {
  std::optional<PropertyValue> v;
  if (s == kAudioProcessPropertyPID) v = PropertyValue::fixed(std::int32_t(p.pid));
  if (s == kAudioProcessPropertyBundleID) v = PropertyValue::string(p.bundleID);
  if (s == kAudioProcessPropertyIsRunningInput)
    v = PropertyValue::fixed(std::uint32_t(p.runningInput ? 1 : 0));
  if (s == kAudioProcessPropertyIsRunningOutput)
    v = PropertyValue::fixed(std::uint32_t(p.runningOutput ? 1 : 0));
  return v;
}

std::optional<PropertyValue> localValue(const LocalObject& o, const AudioObjectPropertyAddress& a) {
  std::optional<PropertyValue> v;
  const auto s = a.mSelector;
  const bool input = a.mScope == kAudioDevicePropertyScopeInput;
  if (o.isTap) {
    if (isGlobal(a) && s == kAudioTapPropertyFormat) v = PropertyValue::fixed(o.format);
    if (isGlobal(a) && s == kAudioObjectPropertyName) v = PropertyValue::string(o.name);
    return v;
  }
  if (s == kAudioDevicePropertyStreamConfiguration && input)
    v = streamConfiguration(o.format.mChannelsPerFrame, true);
  if (s == kAudioDevicePropertyStreams && (input || isGlobal(a)))
    v = PropertyValue::list({o.inputStream});
  if (!isGlobal(a)) return v;
  if (s == kAudioDevicePropertyDeviceUID) v = PropertyValue::string(o.uid);
  if (s == kAudioObjectPropertyName) v = PropertyValue::string(o.name);
  if (s == kAudioDevicePropertyTransportType)
    v = PropertyValue::fixed(kAudioDeviceTransportTypeAggregate);
  if (s == kAudioDevicePropertyNominalSampleRate) v = PropertyValue::fixed(o.format.mSampleRate);
  if (s == kAudioAggregateDevicePropertyFullSubDeviceList) {
    v = PropertyValue();
    v->kind = PropertyValue::Kind::opaque;
  }
  return v;
}

const LocalObject* findLocal(const std::vector<LocalObject>& local, AudioObjectID id) {
  auto it = std::find_if(local.begin(), local.end(),
                         [id](const LocalObject& o) { return o.id == id || o.inputStream == id; });
  return it == local.end() ? nullptr : &*it;
}

}  // namespace

template <class T>
PropertyValue PropertyValue::fixed(const T& value) {
  PropertyValue v;
  v.data.resize(sizeof(T));
  std::memcpy(v.data.data(), &value, sizeof(T));
  return v;
}

PropertyValue PropertyValue::list(const std::vector<AudioObjectID>& ids) {
  PropertyValue v;
  v.data.resize(ids.size() * sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(v.data.data(), ids.data(), v.data.size());
  v.fixedSize = false;
  v.itemSize = sizeof(AudioObjectID);
  return v;
}

PropertyValue PropertyValue::string(StringRef text) {
  PropertyValue v;
  v.kind = Kind::string;
  v.text = std::move(text);
  return v;
}

std::uint32_t PropertyValue::size() const {
  return kind == Kind::bytes ? std::uint32_t(data.size()) : kStringRefSize;
}

bool objectExists(const World& world, const std::vector<LocalObject>& local, AudioObjectID object) {
  return object == kAudioObjectSystemObject || world.device(object) || world.process(object) ||
         world.deviceOfStream(object) || findLocal(local, object);
}

std::optional<PropertyValue> propertyValue(const World& world,
                                           const std::vector<LocalObject>& local,
                                           AudioObjectID object,
                                           const AudioObjectPropertyAddress& address) {
  std::optional<PropertyValue> v;
  if (address.mElement != kAudioObjectPropertyElementMain) return v;
  const LocalObject* mine = findLocal(local, object);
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

OSStatus readValue(const PropertyValue& value, std::uint32_t& ioDataSize, void* outData) {
  OSStatus status = kAudioHardwareNoError;
  const std::uint32_t size = value.size();
  std::uint32_t n = std::min(ioDataSize, size);
  n -= n % value.itemSize;
  if (value.kind != PropertyValue::Kind::bytes)
    status = kAudioHardwareUnsupportedOperationError;  // strings come as references
  else if (value.fixedSize && ioDataSize < size)
    status = kAudioHardwareBadPropertySizeError;
  else if (n > 0 && outData == nullptr)
    status = kAudioHardwareIllegalOperationError;
  if (status == kAudioHardwareNoError) {
    if (n > 0) std::memcpy(outData, value.data.data(), n);
    ioDataSize = n;
  }
  return status;
}

}  // namespace platform::linux_os::pulse
