// The audio world as the HAL presents it, derived from the server's tables:
// devices (sinks are output devices, sources other than monitors are input
// devices), the default input and output, process objects (one per process
// id among the server's clients, running input or output while one of its
// streams is uncorked) and the streams that play to sinks. Object IDs are
// ours and stable: a device keeps its ID while its name stays (across a
// server restart too), a process object while its process id stays.
//
// Threading: `World` is an immutable value once made; `ObjectIDs` has no lock
// of its own, and its owner guards it (the mirror, under its leaf lock, as
// fresh IDs are asked for from any thread).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/platform/hal_types.h"
#include "audio-helper/platform/linux/pulse/server_records.h"

namespace platform::linux_os::pulse {

struct DeviceObject {
  AudioObjectID id = 0;
  AudioObjectID inputStream = 0;   // 0: no input
  AudioObjectID outputStream = 0;  // 0: no output
  Facility facility = Facility::sink;
  std::uint32_t index = 0;  // the server's index of the sink or source
  std::string uid;          // the server's name of the device
  std::string name;         // its description
  AudioDeviceTransportType transport = kAudioDeviceTransportTypeUnknown;
  double rate = 0;
  std::uint32_t channels = 0;
  std::string monitorSource;  // a sink's monitor
  friend bool operator==(const DeviceObject&, const DeviceObject&) = default;
};

struct ProcessObject {
  AudioObjectID id = 0;
  pid_t pid = 0;
  StringRef bundleID;
  bool runningInput = false;
  bool runningOutput = false;
  friend bool operator==(const ProcessObject&, const ProcessObject&) = default;
};

// A stream that plays to a sink, with the process it belongs to.
struct PlayingStream {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  std::optional<pid_t> pid;
  bool corked = false;
  friend bool operator==(const PlayingStream&, const PlayingStream&) = default;
};

struct World {
  bool connected = false;  // the server is there and has been read
  std::vector<DeviceObject> devices;
  AudioObjectID defaultInput = 0;
  AudioObjectID defaultOutput = 0;
  std::vector<ProcessObject> processes;
  std::vector<PlayingStream> playing;

  const DeviceObject* device(AudioObjectID id) const;
  const DeviceObject* sink(std::uint32_t index) const;
  const ProcessObject* process(AudioObjectID id) const;
  const DeviceObject* deviceOfStream(AudioObjectID stream) const;
};

// Hands out our object IDs by key, the same ID for the same key every time.
class ObjectIDs {
 public:
  static constexpr AudioObjectID kFirst = 100;
  AudioObjectID idFor(const std::string& key);
  // An ID no key will get (for objects the helper makes itself).
  AudioObjectID fresh() { return next_++; }

 private:
  std::map<std::string, AudioObjectID> ids_;
  AudioObjectID next_ = kFirst;
};

// The transport a device reports through its bus, API and form-factor
// properties; virtual devices have none of them.
AudioDeviceTransportType transportOf(const DeviceRecord& device);

World deriveWorld(const ServerTables& tables, ObjectIDs& ids);

// One property whose value differs between two worlds.
struct Change {
  AudioObjectID object = 0;
  AudioObjectPropertySelector selector = 0;
  friend bool operator==(const Change&, const Change&) = default;
};
std::vector<Change> changesBetween(const World& before, const World& after);

}  // namespace platform::linux_os::pulse
