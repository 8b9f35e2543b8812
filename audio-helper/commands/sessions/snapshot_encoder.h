// The snapshot of the `sessions` command: one poll's evidence as one compact
// JSON line (keys sorted, "/" escaped), the audio sessions read off the power
// assertions, and the dedupe key that tells whether a snapshot is worth
// printing.
//
// Threading: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/audio/devices/audio_devices.h"
#include "audio-helper/commands/browser-tabs/browser_tab_reader.h"
#include "audio-helper/commands/sessions/evidence_types.h"

// Counters since the command started.
struct ProbeTotals {
  std::int64_t rounds = 0;         // polls
  std::int64_t pmsetFailed = 0;    // pmset runs not ok
  std::int64_t pgrepTimeouts = 0;  // pgrep runs not ok
  std::int64_t lsofTimeouts = 0;   // lsof runs not ok

  bool operator==(const ProbeTotals&) const = default;
};

// Cost and health of one poll's tool runs.
struct ProbeStatus {
  ProbeOutcome pmset = ProbeOutcome::ok;
  std::int64_t pmsetMs = 0;                   // duration of the pmset run
  std::int64_t roundMs = 0;                   // duration of the poll so far
  std::optional<ProbeOutcome> lsof;           // absent when lsof was not run
  std::optional<std::int64_t> pgrepTimeouts;  // absent when pgrep came from the cache
  std::int64_t roundMsMax = 0;                // longest poll since the last print
  ProbeTotals totals;

  bool operator==(const ProbeStatus&) const = default;
};

// One poll's observations, already filtered of the excluded processes.
struct Evidence {
  std::vector<Assertion> assertions;                        // in pmset order
  std::map<std::int32_t, std::vector<UdpSocket>> udpByPid;  // candidate processes' sockets
  std::map<std::string, std::vector<std::int32_t>> pgrep;   // pattern to matching pids
  std::map<std::int32_t, ProcessIdentity> processes;        // names of the pids above
  std::optional<std::vector<AudioProcess>> audioProcesses;  // absent when the inventory failed
  BrowserTabLookup browserTab;                              // absent unless set
  std::optional<RunningApp> frontmost;
  std::vector<WindowInfo> windows;
  std::int32_t selfPid = 0;
  std::string selfBundleId;
  std::vector<std::string> selfPaths;                       // lower-cased executable paths
  std::map<std::string, DeviceDirection> deviceDirections;  // by device UID and by name
  std::optional<ProbeStatus> probes;
  std::optional<MachineState> system;
  std::optional<DefaultDeviceFormat> defaultInput;
  std::optional<DefaultDeviceFormat> defaultOutput;

  bool operator==(const Evidence&) const = default;
};

namespace SnapshotEncoder {

// The snapshot line (without line feed) for `evidence` at `atMs`
// milliseconds since the Unix epoch; nothing when it cannot be serialised.
std::optional<std::string> encode(const Evidence& evidence, double atMs);

// Equal for two evidences exactly when their snapshots would be equal apart
// from "at", "probes", "system" and "defaultDevices". Never fails: when the
// evidence cannot be serialised the key is a fresh random UUID that matches
// no earlier key.
std::string dedupeKey(const Evidence& evidence);

// The audio sessions that the power assertions describe: one per device and
// direction.
nlohmann::json encodeSessions(const Evidence& evidence);

// The parts of the snapshot.
nlohmann::json encodeMac(const Evidence& evidence);
nlohmann::json encodeDevices(const Evidence& evidence);
nlohmann::json encodeDefaultDevice(const DefaultDeviceFormat& format);

}  // namespace SnapshotEncoder
