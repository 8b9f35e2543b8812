// The plain records that the sessions evidence is made of: the outcome of
// one tool run, the parsed power assertions and UDP sockets, and what the
// system probes report about processes, applications, windows, machine load
// and audio. The snapshot encoder writes them out as they stand.
//
// Threading: plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How one run of a system tool ended. The raw values appear verbatim in the
// snapshot.
enum class ProbeOutcome { ok, timeout, spawnError };

// "ok", "timeout" or "spawnError".
inline std::string_view rawValue(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::ok:
      return "ok";
    case ProbeOutcome::timeout:
      return "timeout";
    case ProbeOutcome::spawnError:
      return "spawnError";
  }
  return "ok";
}

// The case whose raw value is exactly `raw`; nothing for any other text.
inline std::optional<ProbeOutcome> probeOutcomeFromRawValue(std::string_view raw) {
  if (raw == "ok") return ProbeOutcome::ok;
  if (raw == "timeout") return ProbeOutcome::timeout;
  if (raw == "spawnError") return ProbeOutcome::spawnError;
  return std::nullopt;
}

// What one tool run gave back.
struct ShellResult {
  std::string output;  // standard output as valid UTF-8 (bad bytes as U+FFFD);
                       // empty unless `outcome` is ok
  ProbeOutcome outcome = ProbeOutcome::ok;
  std::int64_t durationMs = 0;  // from just before the launch to the return, truncated

  bool operator==(const ShellResult&) const = default;
};

// One power assertion from the pmset listing.
struct Assertion {
  std::string token;                          // "0x" and hexadecimal digits, case as printed
  std::int32_t pid = 0;                       // owner; 0 when the printed number does not fit
  std::string process;                        // owner's name as printed between the parentheses
  std::string type;                           // e.g. PreventUserIdleSystemSleep
  std::string name;                           // after "named:", unquoted; empty without a name
  std::optional<std::int32_t> createdForPid;  // from a "Created for PID:" line
  std::optional<std::vector<std::string>> resources;  // from a "Resources:" line

  bool operator==(const Assertion&) const = default;
};

// One UDP socket of a process, as lsof prints it without name resolution.
struct UdpSocket {
  std::string family;  // "IPv4", "IPv6" or empty
  std::string local;   // e.g. *:5353, 192.0.2.4:61234, [fe80::1]:5353
  std::string remote;  // for a connected socket; empty otherwise

  bool operator==(const UdpSocket&) const = default;
};

// The names of one process.
struct ProcessIdentity {
  std::string name;      // localized application name, else kernel short name, else empty
  std::string bundleId;  // application bundle identifier, else empty
  std::string path;      // executable path in lower case, else empty

  bool operator==(const ProcessIdentity&) const = default;
};

// The frontmost application.
struct RunningApp {
  std::int32_t pid = 0;
  std::string bundleId;  // else empty
  std::string name;      // localized name, else empty

  bool operator==(const RunningApp&) const = default;
};

// One on-screen window as the window server lists it.
struct WindowInfo {
  std::int32_t pid = 0;   // owner; 0 when not given
  std::string ownerName;  // never empty
  std::string title;      // empty when not given or not readable

  bool operator==(const WindowInfo&) const = default;
};

// Machine load indicators; each absent when its query failed.
struct MachineState {
  std::optional<std::string> thermal;      // "nominal", "fair", "serious", "critical"
  std::optional<bool> lowPower;            // low-power mode on
  std::optional<std::string> memPressure;  // "normal", "warn", "critical"
  std::optional<std::int64_t> swapUsedMb;  // swap in use, whole mebibytes

  bool operator==(const MachineState&) const = default;
};

// One Core Audio process object.
struct AudioProcess {
  std::int32_t pid = 0;
  std::string bundleId;  // else empty
  bool input = false;    // running audio input now
  bool output = false;   // running audio output now

  bool operator==(const AudioProcess&) const = default;
};

// Whether a device has input streams, output streams or both.
struct DeviceDirection {
  bool hasInput = false;
  bool hasOutput = false;

  // Both flags ORed with those of `other`.
  DeviceDirection merged(const DeviceDirection& other) const {
    return DeviceDirection{hasInput || other.hasInput, hasOutput || other.hasOutput};
  }

  bool operator==(const DeviceDirection&) const = default;
};
