// The simulated helper's scenario file, seen from outside: every malformed
// scenario is refused before anything runs, with exit status 66 and a
// message naming the key and its place in the file; and scenario keys that
// reach into the simulated platform do what they say.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/capture_child.h"
#include "tests/process_runner.h"

namespace process_testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The binary under test comes from the OSTREL_AUDIO_HELPER_SIM_PATH macro, so which simulator runs
// is fixed when this test is compiled, and every test here starts it as a separate process.
const std::string kSim = OSTREL_AUDIO_HELPER_SIM_PATH;

// A folder of scenario files that lives as long as the test.
class ScenarioFolder {
 public:
  // The directory name carries this process's pid, so separate runs of the test binary never share
  // files; within one process the name is the same every time, so only one ScenarioFolder should
  // be alive at once, or the first destructor would delete the other's files.
  ScenarioFolder() : dir_(fs::temp_directory_path() / ("scenarios-" + std::to_string(::getpid()))) {
    // The systemAudio wav-path cases in kMalformed name these fixtures by relative path: this one
    // is a directory whose name ends in .wav, so it must be refused even though it exists.
    fs::create_directories(dir_ / "a-folder.wav");
    // This file starts with the RIFF tag but does not carry the WAVE form type, so only a check of
    // the header, not of the extension, can refuse it.
    std::ofstream(dir_ / "not-a.wav") << "RIFF, but no WAVE";
  }
  // remove_all takes the fixtures and every scenario written by write() along with the directory.
  ~ScenarioFolder() { fs::remove_all(dir_); }

  // Writes one scenario and returns its full path for --sim-scenario.
  std::string write(const std::string& text) {
    // The counter gives each call a fresh name (s0.json, s1.json, …), so a later case never
    // overwrites a file an earlier child may still be reading.
    const fs::path path = dir_ / ("s" + std::to_string(count_++) + ".json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path reaches a child process.
    std::ofstream(path) << text;
    return path;
  }

 private:
  fs::path dir_;
  // Bumped by write() only; never reset, so names stay unique for the folder's whole life.
  int count_ = 0;
};

// One refused scenario and the key path its error must name.
struct MalformedCase {
  const char* scenario;  // the file's text
  // This is matched as a prefix right after the simulator's fixed message lead, so the trailing
  // colon keeps "machine.devices" from also matching "machine.devices[0]".
  const char* names;     // the start of the message: the key's path
};

// One device that the cases may name, and what each case adds.
const MalformedCase kMalformed[] = {
    {R"([])", "the scenario:"},
    {R"({"machine": 5})", "machine:"},
    {R"({"machine": {"devices": {}}})", "machine.devices:"},
    {R"({"machine": {"devices": [7]}})", "machine.devices[0]:"},
    {R"({"machine": {"devices": [{"name": "x"}]}})", "machine.devices[0].id:"},
    {R"({"machine": {"devices": [{"id": "a"}, {"id": "a"}]}})", "machine.devices[1].id:"},
    {R"({"machine": {"devices": [{"id": 3}]}})", "machine.devices[0].id:"},
    {R"({"machine": {"devices": [{"id": "a", "rateHz": "48000"}]}})", "machine.devices[0].rateHz:"},
    {R"({"machine": {"devices": [{"id": "a", "rateHz": 1e12}]}})", "machine.devices[0].rateHz:"},
    {R"({"machine": {"devices": [{"id": "a", "rateHz": -48000}]}})", "machine.devices[0].rateHz:"},
    {R"({"machine": {"devices": [{"id": "a", "inputChannels": 1e10}]}})",
     "machine.devices[0].inputChannels:"},
    {R"({"machine": {"devices": [{"id": "a", "inputChannels": 1073741824}]}})",
     "machine.devices[0].inputChannels:"},
    {R"({"machine": {"devices": [{"id": "a", "outputChannels": 1.5}]}})",
     "machine.devices[0].outputChannels:"},
    {R"({"machine": {"devices": [{"id": "a", "bufferFrames": 0}]}})",
     "machine.devices[0].bufferFrames:"},
    {R"({"machine": {"devices": [{"id": "a", "bufferFrames": -512}]}})",
     "machine.devices[0].bufferFrames:"},
    {R"({"machine": {"devices": [{"id": "a", "transport": "carrier-pigeon"}]}})",
     "machine.devices[0].transport:"},
    {R"({"machine": {"devices": [{"id": "a", "audio": "loud"}]}})", "machine.devices[0].audio:"},
    {R"({"machine": {"tapRateHz": 1e15}})", "machine.tapRateHz:"},
    {R"({"machine": {"realTimeWakeMs": "often"}})", "machine.realTimeWakeMs:"},
    {R"({"machine": {"defaultInput": "nowhere"}})", "machine.defaultInput:"},
    {R"({"machine": {"defaultOutput": 1}})", "machine.defaultOutput:"},
    {R"({"machine": {"osVersion": 14}})", "machine.osVersion:"},
    {R"({"machine": {"processes": [{"name": "p"}]}})", "machine.processes[0].pid:"},
    {R"({"machine": {"processes": [{"pid": 1e10}]}})", "machine.processes[0].pid:"},
    {R"({"machine": {"processes": [{"pid": -3}]}})", "machine.processes[0].pid:"},
    {R"({"machine": {"processes": [{"pid": 5}, {"pid": 5}]}})", "machine.processes[1].pid:"},
    {R"({"machine": {"processes": [{"pid": 5, "playsAudio": "yes"}]}})",
     "machine.processes[0].playsAudio:"},
    {R"({"machine": {"processes": [{"pid": 5, "playsAudio": true, "audio": {"kind": "x"}}]}})",
     "machine.processes[0].audio.kind:"},
    {R"({"machine": {"meetingApp": {"pid": 9}}})", "machine.meetingApp.pid:"},
    {R"({"machine": {"processes": [{"pid": 5}], "meetingApp": {"pid": 5, "muted": 1}}})",
     "machine.meetingApp.muted:"},
    {R"({"machine": {"processes": [{"pid": 5}], "meetingApp": {"pid": 5, "menuLanguage": "de"}}})",
     "machine.meetingApp.menuLanguage:"},
    {R"({"machine": {"accessibilityTrusted": 1}})", "machine.accessibilityTrusted:"},
    {R"({"machine": {"systemAudio": {"kind": "tone", "hz": -1}}})", "machine.systemAudio.hz:"},
    {R"({"machine": {"systemAudio": {"kind": "tone", "amplitude": 1e300}}})",
     "machine.systemAudio.amplitude:"},
    {R"({"machine": {"systemAudio": {"kind": "tone", "onMs": 1e300}}})",
     "machine.systemAudio.onMs:"},
    {R"({"machine": {"systemAudio": {"kind": "noise", "seed": -1}}})", "machine.systemAudio.seed:"},
    {R"({"machine": {"systemAudio": {"kind": "wav"}}})", "machine.systemAudio.path:"},
    {R"({"machine": {"systemAudio": {"kind": "wav", "path": "a-folder.wav"}}})",
     "machine.systemAudio.path:"},
    {R"({"machine": {"systemAudio": {"kind": "wav", "path": "not-a.wav"}}})",
     "machine.systemAudio.path:"},
    {R"({"machine": {"systemAudio": {"kind": "wav", "path": "missing.wav"}}})",
     "machine.systemAudio.path:"},
    {R"({"permissions": []})", "permissions:"},
    {R"({"permissions": {"microphone": "maybe"}})", "permissions.microphone:"},
    {R"({"permissions": {"answer": true}})", "permissions.answer:"},
    {R"({"permissions": {"answerAfterMs": -5}})", "permissions.answerAfterMs:"},
    {R"({"timeline": {}})", "timeline:"},
    {R"({"timeline": [3]})", "timeline[0]:"},
    {R"({"timeline": [{"do": "mute"}]})", "timeline[0].atMs:"},
    {R"({"timeline": [{"atMs": -1, "do": "mute"}]})", "timeline[0].atMs:"},
    {R"({"timeline": [{"atMs": 1e300, "do": "mute"}]})", "timeline[0].atMs:"},
    {R"({"timeline": [{"atMs": "5", "do": "mute"}]})", "timeline[0].atMs:"},
    {R"({"timeline": [{"atMs": 0}]})", "timeline[0].do:"},
    {R"({"timeline": [{"atMs": 0, "do": "explode"}]})", "timeline[0].do:"},
    {R"({"timeline": [{"atMs": 0, "do": "mute", "muted": "yes"}]})", "timeline[0].muted:"},
    {R"({"timeline": [{"atMs": 0, "do": "remove-device"}]})", "timeline[0].device:"},
    {R"({"timeline": [{"atMs": 0, "do": "overload", "device": "ghost"}]})", "timeline[0].device:"},
    {R"({"timeline": [{"atMs": 0, "do": "default-input", "device": "ghost"}]})",
     "timeline[0].device:"},
    {R"({"machine": {"devices": [{"id": "a"}]},
         "timeline": [{"atMs": 0, "do": "device-rate", "device": "a"}]})",
     "timeline[0].rateHz:"},
    {R"({"machine": {"devices": [{"id": "a"}]},
         "timeline": [{"atMs": 0, "do": "device-rate", "device": "a", "rateHz": 0}]})",
     "timeline[0].rateHz:"},
    {R"({"timeline": [{"atMs": 0, "do": "add-device"}]})", "timeline[0].device:"},
    {R"({"timeline": [{"atMs": 0, "do": "add-device", "device": {"id": "b", "rateHz": 1e12}}]})",
     "timeline[0].device.rateHz:"},
    {R"({"timeline": [{"atMs": 0, "do": "engine-start", "count": 1e9}]})", "timeline[0].count:"},
    {R"({"timeline": [{"atMs": 0, "do": "engine-start", "count": 0}]})", "timeline[0].count:"},
    {R"({"timeline": [{"atMs": 0, "do": "engine-start", "outcome": "explodes"}]})",
     "timeline[0].outcome:"},
    {R"({"timeline": [{"atMs": 0, "do": "engine-start", "outcome": "slow", "takesMs": -1}]})",
     "timeline[0].takesMs:"},
    {R"({"timeline": [{"atMs": 0, "do": "core-audio-fails"}]})", "timeline[0].call:"},
    {R"({"timeline": [{"atMs": 0, "do": "core-audio-fails", "call": "deviceStart",
                       "status": "abc"}]})",
     "timeline[0].status:"},
    {R"({"timeline": [{"atMs": 0, "do": "core-audio-fails", "call": "deviceStart",
                       "status": 1e12}]})",
     "timeline[0].status:"},
    {R"({"timeline": [{"atMs": 0, "do": "core-audio-fails", "call": "deviceStart",
                       "times": 1e9}]})",
     "timeline[0].times:"},
    {R"({"timeline": [{"atMs": 0, "do": "core-audio-hangs", "call": "nope"}]})",
     "timeline[0].call:"},
    {R"({"timeline": [{"atMs": 0, "do": "core-audio-hangs", "call": "deviceStop",
                       "forMs": -1}]})",
     "timeline[0].forMs:"},
    {R"({"timeline": [{"atMs": 0, "do": "process-audio", "pid": 77}]})", "timeline[0].pid:"},
    {R"({"machine": {"processes": [{"pid": 5}]},
         "timeline": [{"atMs": 0, "do": "process-audio", "pid": 5, "playing": "no"}]})",
     "timeline[0].playing:"},
    {R"({"timeline": [{"atMs": 0, "do": "signal", "signal": "KILL"}]})", "timeline[0].signal:"},
    {R"({"timeline": [{"atMs": 0, "do": "mic-host-time", "valid": 3}]})", "timeline[0].valid:"},
};

// Every case runs as its own child with the same arguments. Example: for {"machine": 5} the child
// must exit normally with status 66, its standard error must begin with "ostrel-audio-helper-sim:
// scenario: machine:", and its standard output must be empty.
TEST(ScenarioProcessTest, AMalformedScenarioIsRefusedWithItsKeyNamed) {
  ScenarioFolder folder;
  for (const MalformedCase& c : kMalformed) {
    // The loop checks dozens of cases inside one test, so the scenario text is attached to any
    // failure to show which case broke.
    SCOPED_TRACE(c.scenario);
    const auto result = runProcess(
        kSim, {"capture", "--sim-clock", "virtual", "--sim-scenario", folder.write(c.scenario)});
    // A child killed by a signal fails here, and the message reports which signal it was.
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exitStatus, 66);
    // rfind with start position 0 can only find a match at offset 0, so this is a starts-with
    // test. Text anywhere else in the message, such as a key named later, cannot satisfy it.
    EXPECT_EQ(result.err.rfind(std::string("ostrel-audio-helper-sim: scenario: ") + c.names, 0), 0u)
        << result.err;
    // Empty standard output shows the refusal came before the simulator produced anything.
    EXPECT_EQ(result.out, "");
  }
}

// Three files that are not scenarios at all: text that stops inside an object, a path that does
// not exist, and a directory. Each must give status 66 with the path itself in the message. No key
// is checked, and no --sim-clock is passed.
TEST(ScenarioProcessTest, AFileThatIsNoScenarioIsRefused) {
  ScenarioFolder folder;
  // The first entry ends after "machine": so it is not valid JSON; the temp directory path
  // converts to std::string here.
  const std::vector<std::string> paths = {folder.write("{\"machine\": "), "/nonexistent.json",
                                          fs::temp_directory_path()};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto result = runProcess(kSim, {"capture", "--sim-scenario", path});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 66);
    // Only containment is checked, so the path may stand anywhere in the message.
    EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
  }
}

// Buffers whose host time the platform marks invalid (and leaves
// meaningless) are placed where they arrived: the microphone's track runs
// beside the system track for the whole recording.
TEST(ScenarioProcessTest, MicrophoneBuffersWithoutAValidHostTimeStillMakeTheTrack) {
  // The microphone is mono at 44100 Hz with 4096-frame buffers and a 440 Hz tone. The speakers
  // have two output channels, and the system audio is a 660 Hz tone. The timeline marks the
  // microphone's host times invalid at 0 ms and closes standard input at 3000 ms.
  ScenarioFolder folder;
  const json scenario = {{"machine",
                          {{"devices",
                            {{{"id", "mic"},
                              {"rateHz", 44100},
                              {"inputChannels", 1},
                              {"bufferFrames", 4096},
                              {"audio", {{"kind", "tone"}, {"hz", 440}}}},
                             {{"id", "speakers"}, {"outputChannels", 2}}}},
                           {"defaultInput", "mic"},
                           {"defaultOutput", "speakers"},
                           {"systemAudio", {{"kind", "tone"}, {"hz", 660}}}}},
                         {"timeline",
                          {{{"atMs", 0}, {"do", "mic-host-time"}, {"valid", false}},
                           {{"atMs", 3000}, {"do", "stdin-close"}}}}};
  // The scenario is serialized with dump() and written like any other, so the same parser that
  // refuses the malformed cases has to accept it.
  CaptureChild child(
      kSim, {"capture", "--sim-clock", "virtual", "--sim-scenario", folder.write(scenario.dump())});
  const CaptureOutcome outcome = child.wait();
  EXPECT_TRUE(outcome.exited);
  // A normal exit with status 0 means the invalid host times did not stop the recording.
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_TRUE(outcome.frames.keepsFormat());
  const auto& mic = outcome.frames.tracks.at(Track::mic);
  const auto& system = outcome.frames.tracks.at(Track::system);
  // 3 s of 10 ms frames; the microphone's first buffer comes a buffer late.
  EXPECT_GE(mic.frames, 250);
  // The 250 floor comes from 3000 ms of 10 ms frames, which is 300 frames. One 4096-frame buffer
  // at 44100 Hz lasts about 93 ms, roughly 10 frames, so a track placed by arrival still clears
  // 250 with room to spare. The microphone track may not outrun the system track.
  EXPECT_LE(mic.frames, system.frames);
  EXPECT_LE(mic.silenceFrames, 1);  // the partial frame at the end, as with valid times
  // 2e8 ns is 200 ms, about twenty 10 ms frames, so the microphone's last timestamp must end close
  // to the system track's. A track that used the meaningless host times would not be held to that.
  EXPECT_NEAR(static_cast<double>(mic.lastPtsNs), static_cast<double>(system.lastPtsNs), 2e8);
}

}  // namespace
}  // namespace process_testing
