// The `probe-system-audio` command of the built helper on this machine. Linux
// has no process taps: the audio platform refuses the tap as an unsupported
// operation, and the probe says so in its one event, on standard output by
// default or on the descriptor given, and exits 0. The same command on the
// simulated Mac gives each outcome its own events.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process_runner.h"

namespace {

using process_testing::runProcess;

const std::string kHelper = OSTREL_AUDIO_HELPER_MACOS_PATH;
const std::string kSimHelper = OSTREL_AUDIO_HELPER_SIM_PATH;

const std::string kRefusal =
    "системный звук недоступен: AudioHardwareCreateProcessTap → 1970171760 ('unop')";
const std::string kEvent = R"({"code":"system-audio-unsupported","ev":"probe","frames":0,)"
                           R"("message":")" +
                           kRefusal + R"(","systemAudio":"unsupported"})" + "\n";
const std::string kResultLine =
    "# probe-system-audio: unsupported (system-audio-unsupported) frames=0 — " + kRefusal + "\n";

TEST(ProbeSystemAudioProcessTest, ThePlatformsRefusalIsTheOneEventAndTheExitIsZero) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    // The excluded list the start line shows, without the helper's own PID.
    std::string othersExcluded;
    bool eventsOnError;
  };
  const std::vector<Case> cases = {
      {"defaults", {"probe-system-audio"}, "", false},
      {"no hold", {"probe-system-audio", "--hold-ms", "0"}, "", false},
      {"excluded processes",
       {"probe-system-audio", "--exclude-pid", "1", "--exclude-pid", "2"},
       "1, 2, ",
       false},
      {"events on standard error", {"probe-system-audio", "--events-fd", "2"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = runProcess(kHelper, c.words);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    // The helper's own PID is always excluded; it is the last (largest) here.
    const std::string err = result.err;
    const std::string head = "# probe-system-audio: holdMs=";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    const std::size_t listAt = err.find(" excludedPIDs=[" + c.othersExcluded);
    ASSERT_NE(listAt, std::string::npos) << err;
    const std::size_t lineEnd = err.find("]\n", listAt);
    ASSERT_NE(lineEnd, std::string::npos);
    const std::string rest = err.substr(lineEnd + 2);
    if (c.eventsOnError) {
      EXPECT_EQ(rest, kResultLine + kEvent);
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(rest, kResultLine);
      EXPECT_EQ(result.out, kEvent);
    }
  }
}

// A Mac with speakers and one application playing, on macOS `os`, with the
// Core Audio `call` failing once (none when empty).
std::string probeScenario(const std::string& os, const std::string& failingCall) {
  std::string timeline;
  if (!failingCall.empty())
    timeline = R"({"atMs":0,"do":"core-audio-fails","call":")" + failingCall +
               R"(","status":"!obj","times":1})";
  return R"({"machine":{"osVersion":")" + os +
         R"(","devices":[{"id":"spk","name":"Speakers","uid":"spk","transport":"builtIn",)"
         R"("outputChannels":2}],"defaultOutput":"spk","processes":[{"pid":4100,"name":"zoom.us",)"
         R"("bundleID":"us.zoom.xos","playsAudio":true,"audio":{"kind":"tone","hz":660}}]},)"
         R"("timeline":[)" +
         timeline + "]}";
}

TEST(ProbeSystemAudioProcessTest, OnTheSimulatedMacEachOutcomeHasItsEvents) {
  const std::string prompt =
      R"({"code":"permission-prompt","ev":"warning","message":"возможен системный запрос )"
      R"(доступа к записи системного звука","track":"system"})"
      "\n";
  const auto resolved = [](const std::string& granted) {
    return R"({"code":"permission-resolved","ev":"warning",)" + granted +
           R"("message":"запрос доступа завершён","track":"system"})" + "\n";
  };
  const auto refused = [](const std::string& call) {
    return "системный звук недоступен: " + call + " → 560947818 ('!obj')";
  };
  struct Case {
    const char* label;
    std::string os;
    std::string failingCall;
    std::string events;
  };
  const std::vector<Case> cases = {
      {"granted", "15.1", "",
       prompt + resolved(R"("granted":true,)") +
           R"({"code":"ok","ev":"probe","frames":56,"message":"тап системного звука )"
           R"(поднялся","systemAudio":"granted"})"
           "\n"},
      {"too old", "13.6", "",
       R"({"code":"system-audio-unsupported","ev":"probe","frames":0,"message":"запись )"
       R"(системного звука требует macOS 14.2 или новее","systemAudio":"unsupported"})"
       "\n"},
      {"tap refused", "14.4", "createProcessTap",
       prompt + resolved(R"("granted":false,)") +
           R"({"code":"system-audio-denied","ev":"probe","frames":0,"message":")" +
           refused("AudioHardwareCreateProcessTap") + R"(","systemAudio":"denied"})" + "\n"},
      // Only the tap itself answers the permission question.
      {"aggregate refused", "14.4", "createAggregateDevice",
       prompt + resolved("") +
           R"({"code":"system-audio-unavailable","ev":"probe","frames":0,"message":")" +
           refused("AudioHardwareCreateAggregateDevice") + R"(","systemAudio":"unavailable"})" +
           "\n"},
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("probe-scenarios-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path file = dir / (std::string(c.label) + ".json");
    std::ofstream(file) << probeScenario(c.os, c.failingCall);
    const auto result = runProcess(kSimHelper, {"probe-system-audio", "--sim-clock", "virtual",
                                                "--sim-scenario", file.string()});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, c.events);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
