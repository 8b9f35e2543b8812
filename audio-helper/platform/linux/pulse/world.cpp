/*
 * Builds the world the HAL shows from the server's tables, and lists the properties that differ
 * between two such worlds. deriveWorld makes a device object for each sink and each non-monitor
 * source, finds the defaults by server name, gathers process objects from clients and uncorked
 * streams, and records every sink input. Every ID comes from the caller's ObjectIDs, keyed by
 * facility and name or by process id, so deriving again after any change gives equal objects equal
 * IDs. changesBetween compares two such worlds and names system-level and per-object selectors for
 * the listeners.
 */
#include "audio-helper/platform/linux/pulse/world.h"

#include <algorithm>

namespace platform::linux_os::pulse {

namespace {

// Linear search for the first object with that ID; null when none has it.
template <class T>
const T* findByID(const std::vector<T>& objects, AudioObjectID id) {
  auto it = std::find_if(objects.begin(), objects.end(), [id](const T& o) { return o.id == id; });
  return it == objects.end() ? nullptr : &*it;
}

DeviceObject deviceFrom(const DeviceRecord& r, ObjectIDs& ids) {
  // For example a sink named "speaker" has the key "sink:speaker" and its stream
  // "sink:speaker#out", so a sink and a source with the same name still get distinct IDs.
  const std::string key = (r.facility == Facility::sink ? "sink:" : "source:") + r.name;
  DeviceObject d;
  d.id = ids.idFor(key);
  // A device has exactly one stream: sinks output, sources input; the other direction stays 0.
  if (r.facility == Facility::sink)
    d.outputStream = ids.idFor(key + "#out");
  else
    d.inputStream = ids.idFor(key + "#in");
  d.facility = r.facility;
  d.index = r.index;
  d.uid = r.name;
  d.name = r.description;
  d.transport = transportOf(r);
  d.rate = r.rate;
  d.channels = r.channels;
  d.monitorSource = r.monitorSource;
  return d;
}

// Matches facility and server name; kAudioObjectUnknown when none matches, as when the default
// source is a monitor, which has no device object.
AudioObjectID idOfDevice(const std::vector<DeviceObject>& devices, Facility facility,
                         const std::string& name) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceObject& d) {
    return d.facility == facility && d.uid == name;
  });
  return it == devices.end() ? kAudioObjectUnknown : it->id;
}

// The process a stream belongs to: its client's, else its own property.
std::optional<pid_t> pidOfStream(const ServerTables& tables, const StreamRecord& stream) {
  // A known client with a process id overrides the stream's own property; nullopt when neither has
  // one.
  std::optional<pid_t> pid = stream.pid;
  if (stream.client) {
    auto client = tables.clients.find(*stream.client);
    if (client != tables.clients.end() && client->second.pid) pid = client->second.pid;
  }
  return pid;
}

std::vector<ProcessObject> processesFrom(const ServerTables& tables, ObjectIDs& ids) {
  std::vector<ProcessObject> processes;
  // Finds or appends the object for a pid; the reference lives only until the next call, since
  // push_back may move the vector.
  auto entry = [&](pid_t pid) -> ProcessObject& {
    auto it = std::find_if(processes.begin(), processes.end(),
                           [pid](const ProcessObject& p) { return p.pid == pid; });
    if (it != processes.end()) return *it;
    ProcessObject p;
    p.id = ids.idFor("pid:" + std::to_string(pid));
    p.pid = pid;
    processes.push_back(p);
    return processes.back();
  };
  // Clients go first, so their process objects precede those found only through streams.
  for (const auto& [index, client] : tables.clients) {
    if (!client.pid) continue;
    ProcessObject& p = entry(*client.pid);
    // The first client of a process with an app ID sets it; later clients do not overwrite it.
    if (!p.bundleID && client.appID) p.bundleID = client.appID;
  }
  for (const auto* table : {&tables.sinkInputs, &tables.sourceOutputs}) {
    for (const auto& [index, stream] : *table) {
      auto pid = pidOfStream(tables, stream);
      // A corked or pidless stream makes no object; an uncorked stream whose pid no client has
      // makes a new one.
      if (!pid || stream.corked) continue;
      ProcessObject& p = entry(*pid);
      (stream.facility == Facility::sinkInput ? p.runningOutput : p.runningInput) = true;
    }
  }
  return processes;
}

}  // namespace

const DeviceObject* World::device(AudioObjectID id) const { return findByID(devices, id); }

// Looks up by the server's index, not by our ID.
const DeviceObject* World::sink(std::uint32_t index) const {
  auto it = std::find_if(devices.begin(), devices.end(), [index](const DeviceObject& d) {
    return d.facility == Facility::sink && d.index == index;
  });
  return it == devices.end() ? nullptr : &*it;
}

const ProcessObject* World::process(AudioObjectID id) const { return findByID(processes, id); }

const DeviceObject* World::deviceOfStream(AudioObjectID stream) const {
  auto it = std::find_if(devices.begin(), devices.end(), [stream](const DeviceObject& d) {
    // The zero check keeps a query for 0 from matching every device, since each device's missing
    // direction is 0.
    return stream != 0 && (d.inputStream == stream || d.outputStream == stream);
  });
  return it == devices.end() ? nullptr : &*it;
}

// try_emplace only inserts for a new key, so next_ moves only then: the first key gets 100, the
// second 101, and asking for the first again gives 100.
AudioObjectID ObjectIDs::idFor(const std::string& key) {
  auto [it, inserted] = ids_.try_emplace(key, next_);
  if (inserted) ++next_;
  return it->second;
}

AudioDeviceTransportType transportOf(const DeviceRecord& d) {
  AudioDeviceTransportType transport = kAudioDeviceTransportTypeUnknown;
  // HDMI is read from the form factor or from "hdmi" anywhere in the profile name.
  const bool hdmi = d.formFactor == "hdmi" || d.profile.find("hdmi") != std::string::npos;
  // Order matters: with no bus, API or form factor the device is virtual; bluetooth, USB and
  // Thunderbolt come before HDMI, and HDMI before the built-in buses, so a PCI card with an HDMI
  // profile is HDMI; anything else stays unknown.
  if (d.bus.empty() && d.api.empty() && d.formFactor.empty())
    transport = kAudioDeviceTransportTypeVirtual;
  else if (d.bus == "bluetooth" || d.api == "bluez")
    transport = kAudioDeviceTransportTypeBluetooth;
  else if (d.bus == "usb")
    transport = kAudioDeviceTransportTypeUSB;
  else if (d.bus == "thunderbolt")
    transport = kAudioDeviceTransportTypeThunderbolt;
  else if (hdmi)
    transport = kAudioDeviceTransportTypeHDMI;
  else if (d.formFactor == "internal" || d.bus == "pci" || d.bus == "platform")
    transport = kAudioDeviceTransportTypeBuiltIn;
  return transport;
}

World deriveWorld(const ServerTables& tables, ObjectIDs& ids) {
  World world;
  // An unsynced or lost server gives a disconnected world, which changesBetween uses to detect a
  // restart.
  world.connected = tables.synced;
  for (const auto& [index, sink] : tables.sinks) world.devices.push_back(deviceFrom(sink, ids));
  for (const auto& [index, source] : tables.sources)
    if (!source.isMonitor) world.devices.push_back(deviceFrom(source, ids));
  // Defaults resolve after the device list is built, by server name.
  world.defaultOutput = idOfDevice(world.devices, Facility::sink, tables.server.defaultSink);
  world.defaultInput = idOfDevice(world.devices, Facility::source, tables.server.defaultSource);
  world.processes = processesFrom(tables, ids);
  // Corked sink inputs are listed too, with their corked flag.
  for (const auto& [index, stream] : tables.sinkInputs)
    world.playing.push_back(
        PlayingStream{stream.index, stream.device, pidOfStream(tables, stream), stream.corked});
  return world;
}

namespace {

template <class T>
std::vector<AudioObjectID> idsOf(const std::vector<T>& objects) {
  std::vector<AudioObjectID> ids;
  for (const T& o : objects) ids.push_back(o.id);
  return ids;
}

// Only devices in both worlds are compared; added or removed ones are covered by the device-list
// change.
void deviceChanges(const World& before, const World& after, std::vector<Change>& changes) {
  for (const DeviceObject& now : after.devices) {
    const DeviceObject* was = before.device(now.id);
    if (!was) continue;
    // Only rate, name and channel count are compared, one change per differing field.
    if (was->rate != now.rate) changes.push_back({now.id, kAudioDevicePropertyNominalSampleRate});
    if (was->name != now.name) changes.push_back({now.id, kAudioObjectPropertyName});
    if (was->channels != now.channels)
      changes.push_back({now.id, kAudioDevicePropertyStreamConfiguration});
  }
}

void processChanges(const World& before, const World& after, std::vector<Change>& changes) {
  for (const ProcessObject& now : after.processes) {
    // Only process objects present in both worlds are compared; new or gone ones show up through
    // the process-list change.
    const ProcessObject* was = before.process(now.id);
    if (!was) continue;
    if (was->runningInput != now.runningInput)
      changes.push_back({now.id, kAudioProcessPropertyIsRunningInput});
    if (was->runningOutput != now.runningOutput)
      changes.push_back({now.id, kAudioProcessPropertyIsRunningOutput});
  }
}

}  // namespace

std::vector<Change> changesBetween(const World& before, const World& after) {
  std::vector<Change> changes;
  const AudioObjectID system = kAudioObjectSystemObject;
  // Order as well as membership counts here.
  if (idsOf(before.devices) != idsOf(after.devices))
    changes.push_back({system, kAudioHardwarePropertyDevices});
  if (before.defaultInput != after.defaultInput)
    changes.push_back({system, kAudioHardwarePropertyDefaultInputDevice});
  if (before.defaultOutput != after.defaultOutput)
    changes.push_back({system, kAudioHardwarePropertyDefaultOutputDevice});
  if (idsOf(before.processes) != idsOf(after.processes))
    changes.push_back({system, kAudioHardwarePropertyProcessObjectList});
  // The server is back (or there for the first time): objects made on the
  // one before, taps among them, are gone.
  if (!before.connected && after.connected)
    changes.push_back({system, kAudioHardwarePropertyServiceRestarted});
  deviceChanges(before, after, changes);
  processChanges(before, after, changes);
  return changes;
}

}  // namespace platform::linux_os::pulse
