/*
 * Turns one poll's Evidence into the snapshot JSON. encodeDevices lists each known device's
 * directions, encodeSessions derives per-device audio sessions from the power assertions' resource
 * words, and encodeMac copies the raw observations. encode joins these three parts, adds probes,
 * machine state, default-device formats and a rounded "at" time, then serializes the result.
 * dedupeKey serializes the same three parts without those additions, so changes confined to them
 * leave the key unchanged. Every function takes the Evidence by const reference and keeps no state
 * between calls.
 */
#include "audio-helper/commands/sessions/snapshot_encoder.h"

#include <cmath>
#include <string_view>

#include "audio-helper/output/event_channel.h"
#include "audio-helper/platform/hal_types.h"
#include "audio-helper/platform/utf8.h"

namespace SnapshotEncoder {

namespace {

using nlohmann::json;

// Lower-cases through utf8::lowercased, so non-ASCII letters are folded too; the tests expect
// "Телемост" to become "телемост".
std::string lower(std::string_view text) { return utf8::lowercased(text); }

// Compares the lowered forms, so "AUDIO-IN" and "Audio-Out" match the direction words; each call
// lowers both sides anew.
bool equalsIgnoringCase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Returns the text after the last slash. "/usr/sbin/daemon" gives "daemon", a path without a slash
// is returned whole, an empty path gives "", and "/" or "///" gives "/".
std::string lastPathComponent(std::string_view path) {
  // Trailing slashes do not end a component ("/a/b/" names b).
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Root survives the stripping above because the loop stops at one character; without this check
  // rfind would find the slash at 0 and return an empty component.
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

json pids(const std::vector<std::int32_t>& list) {
  json out = json::array();
  for (std::int32_t pid : list) out.push_back(pid);
  return out;
}

// createdForPid and resources are written only when present. A present but empty resources list is
// still written as [], so it stays distinct from no list.
json assertionObject(const Assertion& a) {
  json out{{"token", a.token},
           {"pid", a.pid},
           {"process", a.process},
           {"type", a.type},
           {"name", a.name}};
  if (a.createdForPid) out["createdForPid"] = *a.createdForPid;
  if (a.resources) out["resources"] = *a.resources;
  return out;
}

// The url key appears only when the lookup supplies one; otherwise only the state is written, as
// in {"state":"absent"} for a default lookup.
json browserTabObject(const BrowserTabLookup& lookup) {
  json out{{"state", lookup.state()}};
  if (const std::string* url = lookup.url()) out["url"] = *url;
  return out;
}

// The lsof outcome and the per-poll pgrepTimeouts are omitted when absent rather than written as
// null. Outcomes go through rawValue, which the tests show yields text such as "ok" or "timeout".
json probesObject(const ProbeStatus& p) {
  json out{
      {"pmset", rawValue(p.pmset)},
      {"pmsetMs", p.pmsetMs},
      {"roundMs", p.roundMs},
      {"roundMsMax", p.roundMsMax},
      {"totals",
       {{"rounds", p.totals.rounds},
        {"pmsetFailed", p.totals.pmsetFailed},
        {"pgrepTimeouts", p.totals.pgrepTimeouts},
        {"lsofTimeouts", p.totals.lsofTimeouts}}},
  };
  if (p.lsof) out["lsof"] = rawValue(*p.lsof);
  if (p.pgrepTimeouts) out["pgrepTimeouts"] = *p.pgrepTimeouts;
  return out;
}

// Nothing when no field is present.
std::optional<json> systemObject(const MachineState& m) {
  json out = json::object();
  if (m.thermal) out["thermal"] = *m.thermal;
  if (m.lowPower) out["lowPower"] = *m.lowPower;
  if (m.memPressure) out["memPressure"] = *m.memPressure;
  if (m.swapUsedMb) out["swapUsedMb"] = *m.swapUsedMb;
  // Returning nothing lets encode leave the "system" key out entirely when a MachineState is
  // present but empty, instead of writing {}.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Only transport is mandatory; rate and channel count are added when known, so {"usb", none, none}
// encodes as {"transport":"usb"}.
json encodeDefaultDevice(const DefaultDeviceFormat& format) {
  json out{{"transport", format.transport}};
  if (format.rateHz) out["rateHz"] = *format.rateHz;
  if (format.channels) out["channels"] = *format.channels;
  return out;
}

// Each device yields up to two entries, capture before render, and a device with neither flag
// yields none. For example, "b" with both flags gives capture, then render.
json encodeDevices(const Evidence& evidence) {
  json out = json::array();
  // The map's byte order is code-point order for UTF-8 keys.
  for (const auto& [id, direction] : evidence.deviceDirections) {
    if (direction.hasInput) out.push_back({{"id", id}, {"flow", "capture"}});
    if (direction.hasOutput) out.push_back({{"id", id}, {"flow", "render"}});
  }
  return out;
}

json encodeSessions(const Evidence& evidence) {
  json out = json::array();
  for (const Assertion& assertion : evidence.assertions) {
    // An assertion without a resources list, or with an empty one, produces no session, though it
    // still appears under mac.assertions.
    if (!assertion.resources || assertion.resources->empty()) continue;

    // The process the assertion was created for owns the session. Without createdForPid, the owner
    // is the asserting process itself.
    const std::int32_t owner = assertion.createdForPid.value_or(assertion.pid);
    const auto identity = evidence.processes.find(owner);
    std::string path;
    json owners = json::array();
    // Without a known identity the session is still emitted, with an empty path and no owners.
    // Owners holds the lowered last path component first and the lowered name second, skipping the
    // name when equal: "Zoom Workplace" with path .../zoom.us gives ["zoom.us", "zoom workplace"].
    if (identity != evidence.processes.end()) {
      path = lower(identity->second.path);
      const std::string component = lower(lastPathComponent(path));
      const std::string name = lower(identity->second.name);
      if (!component.empty()) owners.push_back(component);
      if (!name.empty() && name != component) owners.push_back(name);
    }

    // Direction words are matched case-insensitively. Every other word is taken as a device id, in
    // order and with duplicates kept, so "Spk","Spk" gives two sessions.
    bool input = false;
    bool output = false;
    std::vector<std::string> devices;
    for (const std::string& word : *assertion.resources) {
      if (equalsIgnoringCase(word, "audio-in")) {
        input = true;
      } else if (equalsIgnoringCase(word, "audio-out")) {
        output = true;
      } else {
        devices.push_back(word);
      }
    }

    for (const std::string& device : devices) {
      std::vector<const char*> flows;
      // Direction words apply to every device of the assertion and override the device map:
      // ["audio-in","Spk"] gives capture even when the map marks Spk as render only.
      if (input || output) {
        if (input) flows.push_back("capture");
        if (output) flows.push_back("render");
      } else if (auto known = evidence.deviceDirections.find(device);
                 known != evidence.deviceDirections.end()) {
        // A mapped device takes its flags from the map, possibly none, and never reaches the name
        // rules below.
        if (known->second.hasInput) flows.push_back("capture");
        if (known->second.hasOutput) flows.push_back("render");
      } else {
        const std::string word = lower(device);
        const auto has = [&](std::string_view part) {
          return word.find(part) != std::string::npos;
        };
        // Capture is tested first, so a name containing both "mic" and "speaker" counts as capture
        // only. A name matching no rule, such as "MysteryBox", gets no flow.
        if (has("mic") || has("input")) {
          flows.push_back("capture");
        } else if (has("speaker") || has("output") || has("headphone")) {
          flows.push_back("render");
        }
      }
      // No flows means no session for this device. peak, state and open are fixed values here, not
      // measurements.
      for (const char* flow : flows) {
        out.push_back({
            {"flow", flow},
            {"deviceId", device},
            {"streamId", assertion.token},
            {"pid", owner},
            {"path", path},
            {"state", "active"},
            {"open", true},
            {"peak", 0},
            {"owners", owners},
        });
      }
    }
  }
  return out;
}

// Leaves out probes, system and default devices, so dedupeKey, which also calls it, ignores them.
json encodeMac(const Evidence& evidence) {
  json assertions = json::array();
  for (const Assertion& a : evidence.assertions) assertions.push_back(assertionObject(a));

  json udpByPid = json::object();
  for (const auto& [pid, sockets] : evidence.udpByPid) {
    // Pids with no sockets are dropped, and pid keys become decimal strings because JSON object
    // keys must be strings.
    if (sockets.empty()) continue;
    json list = json::array();
    for (const UdpSocket& s : sockets)
      list.push_back({{"family", s.family}, {"local", s.local}, {"remote", s.remote}});
    udpByPid[std::to_string(pid)] = std::move(list);
  }

  json pgrep = json::object();
  // Patterns that matched nothing are dropped, so {"empty": []} leaves no key.
  for (const auto& [pattern, list] : evidence.pgrep)
    if (!list.empty()) pgrep[pattern] = pids(list);

  json processes = json::object();
  for (const auto& [pid, identity] : evidence.processes) {
    processes[std::to_string(pid)] = {
        {"name", identity.name}, {"bundleId", identity.bundleId}, {"path", identity.path}};
  }

  json windows = json::array();
  for (const WindowInfo& w : evidence.windows)
    windows.push_back({{"pid", w.pid}, {"ownerName", w.ownerName}, {"title", w.title}});

  json out{
      {"assertions", std::move(assertions)},
      {"udpByPid", std::move(udpByPid)},
      {"pgrep", std::move(pgrep)},
      {"processes", std::move(processes)},
      {"windows", std::move(windows)},
      {"self",
       {{"pid", evidence.selfPid},
        {"bundleId", evidence.selfBundleId},
        {"paths", evidence.selfPaths}}},
      {"browserTab", browserTabObject(evidence.browserTab)},
  };
  // An absent inventory omits the key while an empty one writes [], keeping the two cases apart in
  // both the snapshot and the dedupe key.
  if (evidence.audioProcesses) {
    json list = json::array();
    for (const AudioProcess& p : *evidence.audioProcesses) {
      list.push_back(
          {{"pid", p.pid}, {"bundleId", p.bundleId}, {"input", p.input}, {"output", p.output}});
    }
    out["audioProcesses"] = std::move(list);
  }
  if (evidence.frontmost) {
    const RunningApp& f = *evidence.frontmost;
    out["frontmost"] = {{"pid", f.pid}, {"bundleId", f.bundleId}, {"name", f.name}};
  }
  return out;
}

// Adds the parts that dedupeKey ignores to the mac object before assembling the three top-level
// parts.
std::optional<std::string> encode(const Evidence& evidence, double atMs) {
  json mac = encodeMac(evidence);
  if (evidence.probes) mac["probes"] = probesObject(*evidence.probes);
  if (evidence.system) {
    if (std::optional<json> system = systemObject(*evidence.system))
      mac["system"] = std::move(*system);
  }
  if (evidence.defaultInput || evidence.defaultOutput) {
    json defaults = json::object();
    if (evidence.defaultInput) defaults["input"] = encodeDefaultDevice(*evidence.defaultInput);
    if (evidence.defaultOutput) defaults["output"] = encodeDefaultDevice(*evidence.defaultOutput);
    mac["defaultDevices"] = std::move(defaults);
  }
  // The time goes through llround, rounding halves away from zero (2.5 gives 3, -2.5 gives -3),
  // only when it is finite and below 9.2e18 in magnitude, which keeps the result within long long.
  // Otherwise the raw double is kept, and the tests expect nothing back for NaN and infinity.
  json snapshot{
      {"devices", encodeDevices(evidence)},
      {"sessions", encodeSessions(evidence)},
      {"mac", std::move(mac)},
  };
  // A time that is no finite number stays a double, which JSON refuses.
  if (std::isfinite(atMs) && std::fabs(atMs) < 9.2e18)
    snapshot["at"] = std::llround(atMs);
  else
    snapshot["at"] = atMs;
  // Returns nothing when serialize does. The tests' expected text shows sorted keys and escaped
  // slashes.
  return json_text::serialize(snapshot);
}

// Uses the same three parts as encode but no time, and none of probes, system or defaultDevices,
// so evidence differing only there yields the same text.
std::string dedupeKey(const Evidence& evidence) {
  const json keyed{
      {"devices", encodeDevices(evidence)},
      {"sessions", encodeSessions(evidence)},
      {"mac", encodeMac(evidence)},
  };
  if (std::optional<std::string> text = json_text::serialize(keyed)) return *text;
  // Each call draws a new UUID, so two calls on the same unserializable evidence give different
  // keys, as the tests check.
  return platform::newUUIDString();
}

}  // namespace SnapshotEncoder
