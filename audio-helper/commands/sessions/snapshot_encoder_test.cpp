/*
 * Checks the snapshot encoder against exact expected output. A full Evidence and sparse ones are
 * encoded and compared as whole lines; encodeSessions is driven through tables of resource words
 * and owner identities, encodeDevices through mixed-case keys, and dedupeKey through single edits
 * to the full evidence. Helpers build assertions and expected session objects, so each case states
 * only what it varies. Session and device results are compared as json values, where key order
 * does not matter, while encode results are compared as text.
 */
#include "audio-helper/commands/sessions/snapshot_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

namespace {

using nlohmann::json;

// Already lower-case, so it equals the lowered path that encodeSessions writes into sessions.
constexpr const char* kZoomPath = "/applications/zoom.us.app/contents/macos/zoom.us";

// Every assertion comes from coreaudiod with the system-sleep type and an empty name; tests change
// these fields afterwards where they matter.
Assertion assertion(std::string token, std::int32_t pid, std::optional<std::int32_t> createdFor,
                    std::optional<std::vector<std::string>> resources) {
  Assertion a;
  a.token = std::move(token);
  a.pid = pid;
  a.process = "coreaudiod";
  a.type = "PreventUserIdleSystemSleep";
  a.createdForPid = createdFor;
  a.resources = std::move(resources);
  return a;
}

// Exercises every optional part at once and includes entries that must vanish: an empty socket
// list for pid 99 and a pgrep pattern with no pids. Only the first assertion lists resources, so
// the snapshot has exactly one session.
Evidence fullEvidence() {
  Evidence e;
  Assertion first =
      assertion("0xA1", 318, 4711, std::vector<std::string>{"audio-out", "BuiltInSpeakerDevice"});
  first.name = "Zoom audio";
  Assertion second = assertion("0xA2", 4711, std::nullopt, std::nullopt);
  second.process = "zoom.us";
  second.type = "PreventUserIdleDisplaySleep";
  e.assertions = {first, second};
  e.udpByPid = {{4711, {UdpSocket{"IPv4", "192.0.2.4:61234", "198.51.100.7:8801"}}}, {99, {}}};
  e.pgrep = {{"Google Chrome Helper.app/Contents/MacOS/Google Chrome Helper", {812, 77}},
             {"empty", {}}};
  e.processes = {{4711, ProcessIdentity{"zoom.us", "us.zoom.xos", kZoomPath}}};
  e.audioProcesses = std::vector<AudioProcess>{{4711, "us.zoom.xos", true, false}};
  e.browserTab = BrowserTabLookup::matched("https://meet.example.com/abc");
  e.frontmost = RunningApp{4711, "us.zoom.xos", "zoom.us"};
  e.windows = {WindowInfo{4711, "zoom.us", "Встреча 1/2"}};
  e.selfPid = 900;
  e.selfPaths = {"/usr/libexec/helper"};
  e.deviceDirections = {{"MacBook Pro Microphone", {true, false}},
                        {"BuiltInSpeakerDevice", {false, true}}};
  // Positional fields are pmset ok, pmsetMs 12, roundMs 40, lsof timeout, pgrepTimeouts 1 and
  // roundMsMax 55. The totals are 3 rounds, 0 pmset failures, 1 pgrep timeout and 1 lsof timeout.
  e.probes =
      ProbeStatus{ProbeOutcome::ok, 12, 40, ProbeOutcome::timeout, 1, 55, ProbeTotals{3, 0, 1, 1}};
  // Only thermal and swap carry values, so only those two keys reach mac.system.
  e.system = MachineState{"nominal", std::nullopt, std::nullopt, 512};
  e.defaultInput = DefaultDeviceFormat{"builtIn", 48000, std::nullopt};
  return e;
}

TEST(SnapshotEncoder, WritesTheWholeSnapshotAsOneSortedCompactLine) {
  const std::string expected =
      R"({"at":1700000000001,)"
      R"("devices":[{"flow":"render","id":"BuiltInSpeakerDevice"},{"flow":"capture","id":"MacBook Pro Microphone"}],)"
      R"("mac":{)"
      R"("assertions":[{"createdForPid":4711,"name":"Zoom audio","pid":318,"process":"coreaudiod",)"
      R"("resources":["audio-out","BuiltInSpeakerDevice"],"token":"0xA1","type":"PreventUserIdleSystemSleep"},)"
      R"({"name":"","pid":4711,"process":"zoom.us","token":"0xA2","type":"PreventUserIdleDisplaySleep"}],)"
      R"("audioProcesses":[{"bundleId":"us.zoom.xos","input":true,"output":false,"pid":4711}],)"
      R"("browserTab":{"state":"matched","url":"https:\/\/meet.example.com\/abc"},)"
      R"("defaultDevices":{"input":{"rateHz":48000,"transport":"builtIn"}},)"
      R"("frontmost":{"bundleId":"us.zoom.xos","name":"zoom.us","pid":4711},)"
      R"("pgrep":{"Google Chrome Helper.app\/Contents\/MacOS\/Google Chrome Helper":[812,77]},)"
      R"("probes":{"lsof":"timeout","pgrepTimeouts":1,"pmset":"ok","pmsetMs":12,"roundMs":40,"roundMsMax":55,)"
      R"("totals":{"lsofTimeouts":1,"pgrepTimeouts":1,"pmsetFailed":0,"rounds":3}},)"
      R"("processes":{"4711":{"bundleId":"us.zoom.xos","name":"zoom.us",)"
      R"("path":"\/applications\/zoom.us.app\/contents\/macos\/zoom.us"}},)"
      R"("self":{"bundleId":"","paths":["\/usr\/libexec\/helper"],"pid":900},)"
      R"("system":{"swapUsedMb":512,"thermal":"nominal"},)"
      R"("udpByPid":{"4711":[{"family":"IPv4","local":"192.0.2.4:61234","remote":"198.51.100.7:8801"}]},)"
      R"("windows":[{"ownerName":"zoom.us","pid":4711,"title":"Встреча 1\/2"}]},)"
      R"("sessions":[{"deviceId":"BuiltInSpeakerDevice","flow":"render","open":true,"owners":["zoom.us"],)"
      R"("path":"\/applications\/zoom.us.app\/contents\/macos\/zoom.us","peak":0,"pid":4711,)"
      R"("state":"active","streamId":"0xA1"}]})";
  // The half millisecond rounds up to ...001. The single session is render on
  // BuiltInSpeakerDevice, owned by pid 4711 through createdForPid, with one owner because the name
  // equals the path's last component. The Cyrillic title is written unescaped, while its slash is
  // escaped.
  EXPECT_EQ(SnapshotEncoder::encode(fullEvidence(), 1'700'000'000'000.5), expected);
}

TEST(SnapshotEncoder, LeavesOptionalKeysOutRatherThanWritingNull) {
  Evidence e;
  e.system = MachineState{};  // present, but nothing in it
  // Neither lsof nor pgrepTimeouts is set, so both keys are left out of probes.
  e.probes = ProbeStatus{ProbeOutcome::spawnError, 0, 3, std::nullopt, std::nullopt, 3,
                         ProbeTotals{1, 1, 0, 0}};
  e.defaultOutput = DefaultDeviceFormat{"usb", std::nullopt, std::nullopt};
  // An empty resources list is still written under mac.assertions but yields no session.
  e.assertions = {assertion("0x1", 5, std::nullopt, std::vector<std::string>{})};
  e.audioProcesses = std::vector<AudioProcess>{};
  const std::string expected =
      R"({"at":0,"devices":[],"mac":{)"
      R"("assertions":[{"name":"","pid":5,"process":"coreaudiod","resources":[],"token":"0x1",)"
      R"("type":"PreventUserIdleSystemSleep"}],)"
      R"("audioProcesses":[],"browserTab":{"state":"absent"},)"
      R"("defaultDevices":{"output":{"transport":"usb"}},"pgrep":{},)"
      R"("probes":{"pmset":"spawnError","pmsetMs":0,"roundMs":3,"roundMsMax":3,)"
      R"("totals":{"lsofTimeouts":0,"pgrepTimeouts":0,"pmsetFailed":1,"rounds":1}},)"
      R"("processes":{},"self":{"bundleId":"","paths":[],"pid":0},"udpByPid":{},"windows":[]},)"
      R"("sessions":[]})";
  // 0.4 rounds to 0, and the system key is absent because its MachineState has no field set.
  EXPECT_EQ(SnapshotEncoder::encode(e, 0.4), expected);

  // A default Evidence gives only the keys that are always written, with the browser tab in its
  // absent state.
  EXPECT_EQ(
      SnapshotEncoder::encode(Evidence{}, 0),
      R"({"at":0,"devices":[],"mac":{"assertions":[],"browserTab":{"state":"absent"},"pgrep":{},)"
      R"("processes":{},"self":{"bundleId":"","paths":[],"pid":0},"udpByPid":{},"windows":[]},)"
      R"("sessions":[]})");
}

TEST(SnapshotEncoder, RoundsTheTimeHalfAwayFromZeroAndRefusesATimeThatIsNoNumber) {
  struct Case {
    double atMs;
    std::int64_t at;
  };
  // Halfway values round away from zero for both signs, and .49 rounds down even at
  // epoch-millisecond magnitude.
  for (const Case& c :
       {Case{1'700'000'000'000.5, 1'700'000'000'001}, Case{1'700'000'000'000.49, 1'700'000'000'000},
        Case{2.5, 3}, Case{-2.5, -3}, Case{0.0, 0}}) {
    std::optional<std::string> line = SnapshotEncoder::encode(Evidence{}, c.atMs);
    ASSERT_TRUE(line) << c.atMs;
    EXPECT_EQ(json::parse(*line)["at"], c.at) << c.atMs;
  }
  // Non-finite times stay doubles, which the serializer rejects, so encode returns nothing.
  EXPECT_EQ(SnapshotEncoder::encode(Evidence{}, std::nan("")), std::nullopt);
  EXPECT_EQ(SnapshotEncoder::encode(Evidence{}, INFINITY), std::nullopt);
}

// Builds the expected session with the fields encodeSessions fixes: state active, open true and
// peak 0.
json session(const char* flow, const char* device, const char* token, std::int32_t pid,
             const std::string& path, json owners) {
  return json{{"flow", flow}, {"deviceId", device}, {"streamId", token},
              {"pid", pid},   {"path", path},       {"state", "active"},
              {"open", true}, {"peak", 0},          {"owners", std::move(owners)}};
}

// Covers direction words and their override of the device map, assertions without devices or
// resources, the fallback from map to name rules (MysteryBox matches neither and is dropped), and
// kept duplicates. Output follows the order of the device words, with capture before render for
// each.
TEST(SnapshotEncoderSessions, ReadsDirectionsAndDevicesOffTheAssertionResources) {
  using Words = std::vector<std::string>;
  const ProcessIdentity zoom{"zoom.us", "us.zoom.xos", kZoomPath};
  struct Case {
    const char* what;
    std::optional<Words> resources;
    std::map<std::string, DeviceDirection> directions;
    json expected;
  };
  const json owners = json::array({"zoom.us"});
  // Every case uses assertion 0xA from pid 318, created for 4711 with Zoom's identity. Pid, path
  // and owners therefore stay fixed, and only flows and devices vary.
  const std::vector<Case> cases = {
      {"output to one device",
       Words{"audio-out", "BuiltInSpeakerDevice"},
       {},
       json::array({session("render", "BuiltInSpeakerDevice", "0xA", 4711, kZoomPath, owners)})},
      {"both directions, capture first",
       Words{"audio-out", "audio-in", "Headset"},
       {},
       {session("capture", "Headset", "0xA", 4711, kZoomPath, owners),
        session("render", "Headset", "0xA", 4711, kZoomPath, owners)}},
      {"letter case of direction words is ignored",
       Words{"AUDIO-IN", "Audio-Out", "Dev"},
       {},
       {session("capture", "Dev", "0xA", 4711, kZoomPath, owners),
        session("render", "Dev", "0xA", 4711, kZoomPath, owners)}},
      {"direction words beat the device map",
       Words{"audio-in", "Spk"},
       {{"Spk", {false, true}}},
       json::array({session("capture", "Spk", "0xA", 4711, kZoomPath, owners)})},
      {"a direction without device", Words{"audio-in"}, {}, json::array()},
      {"no resources line", std::nullopt, {}, json::array()},
      {"an empty resources line", Words{}, {}, json::array()},
      {"devices without direction: map, then name rules",
       Words{"Known", "ExternalMicrophone", "MysteryBox", "USB Input", "Headphones", "Line Output",
             "Desk SPEAKER"},
       {{"Known", {true, true}}},
       {session("capture", "Known", "0xA", 4711, kZoomPath, owners),
        session("render", "Known", "0xA", 4711, kZoomPath, owners),
        session("capture", "ExternalMicrophone", "0xA", 4711, kZoomPath, owners),
        session("capture", "USB Input", "0xA", 4711, kZoomPath, owners),
        session("render", "Headphones", "0xA", 4711, kZoomPath, owners),
        session("render", "Line Output", "0xA", 4711, kZoomPath, owners),
        session("render", "Desk SPEAKER", "0xA", 4711, kZoomPath, owners)}},
      {"a known device with neither flow gives nothing, not the name rule",
       Words{"Microphone"},
       {{"Microphone", {false, false}}},
       json::array()},
      {"duplicate devices are kept",
       Words{"audio-out", "Spk", "Spk"},
       {},
       {session("render", "Spk", "0xA", 4711, kZoomPath, owners),
        session("render", "Spk", "0xA", 4711, kZoomPath, owners)}},
  };
  // A fresh Evidence per case keeps one case's device map from leaking into the next.
  for (const Case& c : cases) {
    Evidence e;
    e.assertions = {assertion("0xA", 318, 4711, c.resources)};
    e.processes = {{4711, zoom}};
    e.deviceDirections = c.directions;
    EXPECT_EQ(SnapshotEncoder::encodeSessions(e), c.expected) << c.what;
  }
}

// Varies who owns the assertion and what is known about that owner, while the resources stay
// audio-in on Mic, so only pid, path and owners change.
TEST(SnapshotEncoderSessions, NamesTheOwnerFromItsIdentity) {
  struct Case {
    const char* what;
    std::optional<std::int32_t> createdFor;
    std::optional<ProcessIdentity> identity;  // of the owner
    std::int32_t pid;
    std::string path;
    json owners;
  };
  // No path leaves only the name, and no name leaves only the last component. No identity still
  // yields a session, with an empty path and no owners. Upper-case and Cyrillic text are lowered.
  const std::vector<Case> cases = {
      {"name equal to the last component",
       4711,
       ProcessIdentity{"zoom.us", "", kZoomPath},
       4711,
       kZoomPath,
       {"zoom.us"}},
      {"name differing from the last component",
       4711,
       ProcessIdentity{"Zoom Workplace", "", kZoomPath},
       4711,
       kZoomPath,
       {"zoom.us", "zoom workplace"}},
      {"upper-case path and name are lowered",
       4711,
       ProcessIdentity{"Телемост", "", "/Applications/Telemost.app/Contents/MacOS/Telemost"},
       4711,
       "/applications/telemost.app/contents/macos/telemost",
       {"telemost", "телемост"}},
      {"no path", 4711, ProcessIdentity{"Daemon", "", ""}, 4711, "", {"daemon"}},
      {"no name",
       4711,
       ProcessIdentity{"", "", "/usr/sbin/daemon"},
       4711,
       "/usr/sbin/daemon",
       {"daemon"}},
      {"no identity", 4711, std::nullopt, 4711, "", json::array()},
      {"without creator the owner is the assertion's process",
       std::nullopt,
       ProcessIdentity{"coreaudiod", "", "/usr/sbin/coreaudiod"},
       318,
       "/usr/sbin/coreaudiod",
       {"coreaudiod"}},
  };
  for (const Case& c : cases) {
    Evidence e;
    e.assertions = {
        assertion("0xB", 318, c.createdFor, std::vector<std::string>{"audio-in", "Mic"})};
    if (c.identity) e.processes = {{c.pid, *c.identity}};
    // An unrelated process at pid 1 shows that only the owner's identity is consulted.
    e.processes.emplace(1, ProcessIdentity{"bystander", "", "/bin/bystander"});
    EXPECT_EQ(SnapshotEncoder::encodeSessions(e),
              json::array({session("capture", "Mic", "0xB", c.pid, c.path, c.owners)}))
        << c.what;
  }
}

// Keys are ordered by bytes: "B" before "a" before "b" before "é", whose first byte is above
// ASCII. "a" has neither flag and yields no entry.
TEST(SnapshotEncoderDevices, ListsCaptureThenRenderPerDeviceInKeyOrder) {
  Evidence e;
  e.deviceDirections = {
      {"b", {true, true}}, {"B", {false, true}}, {"é", {true, false}}, {"a", {false, false}}};
  EXPECT_EQ(SnapshotEncoder::encodeDevices(e), json::parse(R"([{"id":"B","flow":"render"},
      {"id":"b","flow":"capture"},{"id":"b","flow":"render"},{"id":"é","flow":"capture"}])"));
}

TEST(SnapshotEncoderDedupeKey, IgnoresTimingsMachineLoadAndDefaultDevicesOnly) {
  struct Change {
    const char* what;
    std::function<void(Evidence&)> apply;
    bool keyChanges;
  };
  // Each change edits one part of the full evidence. Edits inside probes, system and default
  // devices must leave the key alone, and every other edit must change it. Absent and empty
  // audio-process inventories are tested separately because encodeMac writes them differently.
  const std::vector<Change> changes = {
      {"probes",
       [](Evidence& e) {
         e.probes->roundMs += 1000;
         e.probes->totals.rounds += 1;
       },
       false},
      {"probes gone", [](Evidence& e) { e.probes.reset(); }, false},
      {"system", [](Evidence& e) { e.system->thermal = "critical"; }, false},
      {"default input", [](Evidence& e) { e.defaultInput->rateHz = 44100; }, false},
      {"default output appears",
       [](Evidence& e) {
         e.defaultOutput = DefaultDeviceFormat{"usb", 1, 2};
       },
       false},
      {"window title", [](Evidence& e) { e.windows[0].title += "!"; }, true},
      {"assertion", [](Evidence& e) { e.assertions.pop_back(); }, true},
      {"socket", [](Evidence& e) { e.udpByPid[4711][0].remote = ""; }, true},
      {"pgrep", [](Evidence& e) { e.pgrep.begin()->second.push_back(1); }, true},
      {"process name", [](Evidence& e) { e.processes[4711].name = "Zoom"; }, true},
      {"audio processes absent instead of empty", [](Evidence& e) { e.audioProcesses.reset(); },
       true},
      {"audio processes empty", [](Evidence& e) { e.audioProcesses->clear(); }, true},
      {"browser tab", [](Evidence& e) { e.browserTab = BrowserTabLookup::unavailable(); }, true},
      {"frontmost", [](Evidence& e) { e.frontmost.reset(); }, true},
      {"self paths", [](Evidence& e) { e.selfPaths.push_back("/x"); }, true},
      {"device directions",
       [](Evidence& e) { e.deviceDirections["BuiltInSpeakerDevice"].hasInput = true; }, true},
  };
  // Equal evidence gives equal keys, and the key carries no time.
  const std::string base = SnapshotEncoder::dedupeKey(fullEvidence());
  EXPECT_EQ(base, SnapshotEncoder::dedupeKey(fullEvidence()));
  EXPECT_EQ(json::parse(base).count("at"), 0u);
  for (const Change& change : changes) {
    Evidence e = fullEvidence();
    change.apply(e);
    // Compares whether the key changed against the expectation, so both a spurious change and a
    // missed one fail.
    EXPECT_EQ(SnapshotEncoder::dedupeKey(e) != base, change.keyChanges) << change.what;
  }
}

// The window title forces serialization to fail; encode then returns nothing and dedupeKey falls
// back to random UUIDs.
TEST(SnapshotEncoderDedupeKey, AnEvidenceThatCannotBeWrittenGetsAFreshRandomKey) {
  Evidence e = fullEvidence();
  e.windows[0].title = "\xff broken";
  EXPECT_EQ(SnapshotEncoder::encode(e, 1), std::nullopt);
  const std::string first = SnapshotEncoder::dedupeKey(e);
  const std::string second = SnapshotEncoder::dedupeKey(e);
  // Upper-case hex with version digit 4 and variant 8, 9, A or B, the form of a random UUID.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  // Equal evidence gives unequal keys here, unlike the serializable case above.
  EXPECT_NE(first, second);
}

}  // namespace
