// The raw observations of one poll that come from system tools and from the
// platform's process, application and window registries. Every function is
// synchronous, keeps nothing between calls and reports trouble only by
// returning less: an absent value, an empty list or a tool outcome.
//
// Threading: called one after another on the evidence queue; no locks, no
// state. The tool-running probes block their caller for up to the limit plus
// the runner's grace waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/commands/sessions/evidence_types.h"
#include "audio-helper/output/diagnostic_channel.h"

namespace SystemProbe {

// The time limit of every tool run, in seconds.
inline constexpr std::chrono::seconds probeTimeout{2};

inline constexpr const char* kPmsetPath = "/usr/bin/pmset";
inline constexpr const char* kLsofPath = "/usr/sbin/lsof";
inline constexpr const char* kPgrepPath = "/usr/bin/pgrep";

// `pmset -g assertions`, the runner's result unchanged.
ShellResult pmsetAssertionsResult(DiagnosticChannel& diag);

struct UdpSocketsResult {
  std::map<std::int32_t, std::vector<UdpSocket>> sockets;
  std::optional<ProbeOutcome> outcome;  // absent when lsof was not run
};
// One lsof run for the UDP sockets of all `pids` together; none without pids.
UdpSocketsResult udpSockets(const std::vector<std::int32_t>& pids, DiagnosticChannel& diag);

struct PidsResult {
  std::vector<std::int32_t> pids;
  ProbeOutcome outcome = ProbeOutcome::ok;
};
// The processes whose full argument list matches `pattern` (pgrep -f).
PidsResult pids(const std::string& matching, DiagnosticChannel& diag);

// The names of one process; nothing when none of them is known.
std::optional<ProcessIdentity> identity(std::int32_t pid);

// The executable path of one process, case unchanged.
std::optional<std::string> processPath(std::int32_t pid);

// The frontmost application.
std::optional<RunningApp> frontmost();

// The on-screen windows with an owner name, front to back.
std::vector<WindowInfo> windows();

}  // namespace SystemProbe
