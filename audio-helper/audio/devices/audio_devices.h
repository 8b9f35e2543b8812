// Synchronous Core Audio queries shared by the whole helper: the default
// input device and what it is, transport, nominal rate and channel count of
// the default devices, the device list and its aggregates, and the process
// objects of a family of processes. Every query re-reads the platform (no
// cache) and turns every failure into an empty or fallback answer; none
// throws, logs or changes anything.
//
// Threading: no state, no locks; any thread may call any query at any time.
// A query blocks its caller for as long as Core Audio (or the kernel's
// process records) takes, so callers run them on their own control or
// worker queues, never on an audio I/O thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio-helper/platform/hal_types.h"

// The default input device as the microphone reports it.
struct InputDevice {
  std::uint32_t id = 0;
  std::string uid;        // "unknown" when unreadable
  std::string name;       // "unknown" when unreadable
  std::string transport;  // a name of the transport name table

  // True for a built-in transport, or a UID beginning with "BuiltIn".
  bool isBuiltIn() const;

  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// Transport class, rate and channels of one default device.
struct DefaultDeviceFormat {
  std::string transport;               // a class word: "bluetooth", "builtIn", ...
  std::optional<std::int64_t> rateHz;  // empty when unreadable
  std::optional<std::int64_t> channels;

  friend bool operator==(const DefaultDeviceFormat&, const DefaultDeviceFormat&) = default;
};

class AudioDevices {
 public:
  AudioDevices() = delete;

  static std::optional<InputDevice> defaultInput();
  // The device stored in the system object's `selector` (global scope);
  // empty when the read fails or gives 0.
  static std::optional<std::uint32_t> defaultDeviceID(std::uint32_t selector);
  // The device's transport type; 0 when unreadable.
  static std::uint32_t transportType(std::uint32_t device);
  // The transport name: "BuiltIn", "USB", ... or the code in eight
  // lower-case hexadecimal digits.
  static std::string transportName(std::uint32_t transportType);
  // The class word of a transport type ("other" for everything unlisted).
  static std::string transportClass(std::uint32_t transportType);
  // The nominal rate rounded to whole Hz; empty unless positive and finite.
  static std::optional<std::int64_t> nominalRate(std::uint32_t device);
  // Channels of all streams of the device in `scope` (input or output);
  // empty when it has no stream there or the configuration is unreadable.
  static std::optional<std::int64_t> channelCount(std::uint32_t device, std::uint32_t scope);
  // The default input's and output's formats, each empty without a device.
  static std::pair<std::optional<DefaultDeviceFormat>, std::optional<DefaultDeviceFormat>>
  defaultFormats();
  // Every device, in Core Audio's order, without zeros.
  static std::vector<std::uint32_t> allDeviceIDs();
  // How many of `devices` are aggregates.
  static std::int64_t aggregateCount(const std::vector<std::uint32_t>& devices);
  // The process objects whose process is in `pids` or descends from one in it.
  static std::vector<std::uint32_t> processObjectsToExclude(const std::set<pid_t>& pids);
  // Whether `pid` or one of its nearest 15 ancestors is in `pids`.
  static bool isSelfOrDescendant(pid_t pid, const std::set<pid_t>& pids);

 private:
  static std::optional<std::string> stringProperty(std::uint32_t device, std::uint32_t selector);
  static std::optional<DefaultDeviceFormat> defaultFormat(std::uint32_t selector,
                                                          std::uint32_t scope);
  static std::vector<std::uint32_t> objectList(std::uint32_t selector);
};
