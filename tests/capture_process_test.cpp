// The `capture` command of the simulated helper as the desktop application
// runs it: real pipes for the frames, the events (descriptor 3) and the
// diagnostics, standard input held open, on a scenario's machine in virtual
// time. Every run's frames are checked with the inspector's stream check.
//
// The last cases run the product helper on this machine, which has no
// Core Audio and no audio engine.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/capture_child.h"

namespace process_testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kSim = OSTREL_AUDIO_HELPER_SIM_PATH;
const std::string kHelper = OSTREL_AUDIO_HELPER_MACOS_PATH;

class CaptureProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& path : files_) fs::remove(path);
  }

  // Starts the simulated helper's capture on `scenario` in virtual time.
  // `rate`, `keepSamples` and `framesCopy` as CaptureChild takes them.
  std::unique_ptr<CaptureChild> start(const json& scenario, std::vector<std::string> arguments = {},
                                      double rate = 48000, bool keepSamples = false,
                                      const std::string& framesCopy = {}) {
    const std::string path =
        fs::temp_directory_path() / ("capture-scenario-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(files_.size()) + ".json");
    std::ofstream(path) << scenario.dump();
    files_.push_back(path);
    arguments.insert(arguments.begin(), "capture");
    for (const char* word : {"--sim-scenario", path.c_str(), "--sim-clock", "virtual"}) {
      arguments.push_back(word);
    }
    return std::make_unique<CaptureChild>(kSim, arguments, rate, keepSamples, framesCopy);
  }

  std::vector<std::string> files_;
};

const json* findEvent(const CaptureOutcome& outcome, const std::string& type) {
  for (const auto& e : outcome.events) {
    if (e.value("ev", "") == type) return &e;
  }
  return nullptr;
}

void expectOrderlyStop(const CaptureOutcome& outcome) {
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
  ASSERT_FALSE(outcome.events.empty());
  EXPECT_EQ(outcome.events.back().value("ev", ""), "stopped");
  EXPECT_EQ(outcome.count("stopped"), 1u);
  EXPECT_TRUE(outcome.frames.keepsFormat()) << outcome.frames.faults.front().describe() << "\n"
                                            << outcome.diagnostics;
}

TEST_F(CaptureProcessTest, BothSourcesComeUpAndStopAtTheEndOfInput) {
  auto child = start(toneMachine());
  ASSERT_TRUE(child->waitForEvent("levels", 2));
  child->closeStdin();
  const CaptureOutcome outcome = child->wait();
  expectOrderlyStop(outcome);
  const json* ready = findEvent(outcome, "ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(*ready, json({{"ev", "ready"},
                          {"rate", 48000},
                          {"micDevice", "Studio Mic"},
                          {"systemDevice", "System Audio"}}));
  const json* levels = findEvent(outcome, "levels");
  EXPECT_TRUE((*levels)["tracks"]["mic"]["measurable"].get<bool>());
  EXPECT_GT((*levels)["tracks"]["system"]["rms"].get<double>(), 0.1);
  EXPECT_GE(outcome.frames.tracks.at(Track::mic).frames, 100);
  EXPECT_GE(outcome.frames.tracks.at(Track::system).frames, 100);
  EXPECT_NE(outcome.diagnostics.find("# start: rate=48000 frameMs=10 frameSamples=480 mic=true "
                                     "system=true excludedPIDs=["),
            std::string::npos);
}

// Standard input already at its end when the run starts: the stop comes
// while the start-up is still under way and must neither race it nor start
// a source after stopping it.
TEST_F(CaptureProcessTest, InputAlreadyAtItsEndStopsCleanly) {
  for (int run = 0; run < 5; ++run) {
    auto child = start(toneMachine({{"permissions", {{"microphone", "notDetermined"}}}}));
    child->closeStdin();
    const CaptureOutcome outcome = child->wait();
    expectOrderlyStop(outcome);
    EXPECT_EQ(outcome.count("ready"), 0u);
  }
}

// The meeting application's mute button, flipped by the scenario: the
// microphone track follows it when asked to, and only then.
TEST_F(CaptureProcessTest, FollowsTheMeetingMuteButtonWhenAsked) {
  json scenario = toneMachine({{"timeline",
                                {{{"atMs", 2000}, {"do", "mute"}, {"muted", true}},
                                 {{"atMs", 4000}, {"do", "mute"}, {"muted", false}},
                                 {{"atMs", 5500}, {"do", "stdin-close"}}}}});
  scenario["machine"]["processes"] = {
      {{"pid", 4100}, {"name", "zoom.us"}, {"bundleID", "us.zoom.xos"}, {"playsAudio", true}}};
  scenario["machine"]["meetingApp"] = {{"pid", 4100}, {"muted", false}};
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      // The first poll finds the button unmuted: a change from "unknown".
      {"following", {"--pause-mic-when-muted"}, {"mic-unmuted", "mic-muted", "mic-unmuted"}},
      {"not asked", {}, {}},
      {"no microphone to follow", {"--pause-mic-when-muted", "--tracks", "system"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CaptureOutcome outcome = start(scenario, c.arguments)->wait();
    expectOrderlyStop(outcome);
    std::vector<std::string> warnings;
    double quietestMic = 1;
    for (const auto& e : outcome.events) {
      if (e.value("ev", "") == "warning") warnings.push_back(e["code"]);
      if (e.value("ev", "") == "levels" && e["tracks"].contains("mic")) {
        quietestMic = std::min(quietestMic, e["tracks"]["mic"]["rms"].get<double>());
      }
    }
    EXPECT_EQ(warnings, c.warnings);
    const bool mutedSeconds = !c.warnings.empty();
    EXPECT_EQ(quietestMic == 0.0, mutedSeconds) << quietestMic;
    EXPECT_EQ(outcome.diagnostics.find("mute monitor started") != std::string::npos, mutedSeconds);
  }
}

TEST_F(CaptureProcessTest, OnlySystemAudioAsksForNoPermission) {
  auto child = start(toneMachine({{"permissions", {{"microphone", "notDetermined"}}}}),
                     {"--tracks", "system"});
  ASSERT_TRUE(child->waitForEvent("levels"));
  child->closeStdin();
  const CaptureOutcome outcome = child->wait();
  expectOrderlyStop(outcome);
  EXPECT_EQ(outcome.eventTypes(), (std::vector<std::string>{"ready", "stopped"}));
  EXPECT_EQ((*findEvent(outcome, "ready"))["micDevice"], "");
  EXPECT_FALSE((*findEvent(outcome, "levels"))["tracks"].contains("mic"));
  EXPECT_EQ(outcome.frames.tracks.count(Track::mic), 0u);
}

TEST_F(CaptureProcessTest, AnUnansweredPermissionPromptHoldsReadyButNotTheStop) {
  auto child =
      start(toneMachine({{"permissions", {{"microphone", "notDetermined"}, {"answer", "never"}}}}));
  ASSERT_TRUE(child->waitForEvent("heartbeat", 4));
  child->closeStdin();
  const CaptureOutcome outcome = child->wait();
  expectOrderlyStop(outcome);
  EXPECT_EQ(outcome.eventTypes(), (std::vector<std::string>{"warning", "stopped"}));
  EXPECT_EQ((*findEvent(outcome, "warning"))["code"], "permission-prompt");
  EXPECT_EQ(outcome.count("levels"), 0u);
  EXPECT_GE(outcome.count("heartbeat"), 4u);
}

TEST_F(CaptureProcessTest, NoSourceAtAllIsAnError) {
  struct Case {
    const char* label;
    json extra;
  };
  const std::vector<Case> cases = {
      {"microphone denied, tap refused",
       {{"permissions", {{"microphone", "denied"}}},
        {"timeline",
         {{{"atMs", 0}, {"do", "core-audio-fails"}, {"call", "createProcessTap"}, {"times", 1}}}}}},
      {"prompt answered no, aggregate device refused",
       {{"permissions",
         {{"microphone", "notDetermined"}, {"answer", "no"}, {"answerAfterMs", 500}}},
        {"timeline",
         {{{"atMs", 0},
           {"do", "core-audio-fails"},
           {"call", "createAggregateDevice"},
           {"times", 1}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto child = start(toneMachine(c.extra));
    const CaptureOutcome outcome = child->wait();
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitStatus, 1);
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.back(),
              json({{"ev", "error"}, {"message", "ни один источник звука не поднялся"}}));
    EXPECT_EQ(outcome.count("stopped"), 0u);
    EXPECT_EQ(outcome.count("source-unavailable"), 2u);
    EXPECT_NE(outcome.diagnostics.find("# fatal: ни один источник звука не поднялся"),
              std::string::npos);
  }
}

// Standard input ends at a set moment (the scenario closes it), when both
// tracks hold part of a frame: those parts reach the pipe padded with
// flagged silence.
TEST_F(CaptureProcessTest, TheEndOfInputFlushesThePartialFramesBeforeStopped) {
  auto child = start(toneMachine({{"timeline", {{{"atMs", 2500}, {"do", "stdin-close"}}}}}));
  const CaptureOutcome outcome = child->wait();
  expectOrderlyStop(outcome);
  for (Track track : track::allCases) {
    SCOPED_TRACE(track::name(track));
    ASSERT_EQ(outcome.frames.tracks.count(track), 1u) << outcome.diagnostics;
    const auto& summary = outcome.frames.tracks.at(track);
    EXPECT_GE(summary.silenceFrames, 1);
    // The last frame ends where the audio ended, 2.5 s in (within one
    // microphone buffer of 93 ms and one frame).
    const double end = (summary.lastPtsNs + 10'000'000) / 1e9;
    EXPECT_NEAR(end, 2.5, 0.11);
  }
}

TEST_F(CaptureProcessTest, StopSignalsStopOnceWithStopped) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    auto child = start(toneMachine());
    ASSERT_TRUE(child->waitForEvent("ready"));
    child->sendSignal(signo);
    child->sendSignal(signo);
    expectOrderlyStop(child->wait());
  }
}

TEST_F(CaptureProcessTest, AGoneFrameReaderStopsTheRunWithinASecond) {
  auto child = start(toneMachine());
  ASSERT_TRUE(child->waitForEvent("levels"));
  child->closeFrames();
  const CaptureOutcome outcome = child->wait();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.events.back().value("ev", ""), "stopped");
  EXPECT_NE(outcome.diagnostics.find("# frame pipe closed by the reader; stopping"),
            std::string::npos);
}

// The stop must complete even when it cannot finish in order: a platform
// call inside the system source's stop that never returns.
TEST_F(CaptureProcessTest, AStopThatHangsInThePlatformStillEnds) {
  auto child =
      start(toneMachine({{"timeline",
                          {{{"atMs", 1500}, {"do", "core-audio-hangs"}, {"call", "deviceStop"}},
                           {{"atMs", 2000}, {"do", "signal"}, {"signal", "TERM"}}}}}));
  const CaptureOutcome outcome = child->wait();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.events.back().value("ev", ""), "stopped");
  EXPECT_EQ(outcome.count("stopped"), 1u);
  EXPECT_NE(outcome.diagnostics.find("# stop did not complete in time; exiting"),
            std::string::npos);
}

void expectNoSourceTrouble(const CaptureOutcome& outcome) {
  EXPECT_EQ(outcome.count("source-unavailable"), 0u);
  EXPECT_EQ(outcome.diagnostics.find("forced engine rotation"), std::string::npos);
  EXPECT_EQ(outcome.diagnostics.find("rebuild"), std::string::npos);
}

// A reader paused for thirty seconds loses nothing: the frames wait in the
// spool, the sources are not taken for silent, and the reader then gets
// every frame of both tracks.
TEST_F(CaptureProcessTest, AFrameReaderPausedForThirtySecondsGetsEveryFrame) {
  auto child = start(toneMachine());
  ASSERT_TRUE(child->waitForEvent("levels"));
  ASSERT_TRUE(child->pauseFrames(std::chrono::seconds(30)));
  child->resumeReadingFrames();
  ASSERT_TRUE(child->waitForEvent("heartbeat", child->outcomeSoFar().count("heartbeat") + 3));
  child->closeStdin();
  const CaptureOutcome outcome = child->wait();
  expectOrderlyStop(outcome);
  expectNoSourceTrouble(outcome);
  EXPECT_TRUE(outcome.framesDropped().empty());
  for (const auto& [track, summary] : outcome.frames.tracks) {
    EXPECT_EQ(summary.gaps, 0);
    EXPECT_LE(summary.silenceFrames, 1);  // the padded last frame
    EXPECT_GT(summary.frames, 3300);      // the pause and the seconds around it
  }
}

// A reader paused beyond the spool's minute misses the frames that did not
// fit, once per track, and the warnings name exactly the frames missing
// from the stream; every later frame arrives.
TEST_F(CaptureProcessTest, AFrameReaderPausedBeyondTheSpoolIsToldExactlyWhatItMissed) {
  auto child = start(toneMachine());
  ASSERT_TRUE(child->waitForEvent("levels"));
  ASSERT_TRUE(child->pauseFrames(std::chrono::seconds(100)));
  child->resumeReadingFrames();
  // Each track's warning comes with its first frame after the gap.
  ASSERT_TRUE(child->waitFor([](const std::vector<json>& events) {
    return std::count_if(events.begin(), events.end(), [](const json& e) {
             return e.value("code", "") == "frames-dropped";
           }) == 2;
  }));
  child->closeStdin();
  const CaptureOutcome outcome = child->wait();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.events.back(), json({{"ev", "stopped"}}));
  expectNoSourceTrouble(outcome);
  const auto dropped = outcome.framesDropped();
  ASSERT_EQ(dropped.size(), 2u);
  for (const auto& [track, summary] : outcome.frames.tracks) {
    SCOPED_TRACE(std::string(track::name(track)));
    const auto& warnings = dropped.at(std::string(track::name(track)));
    ASSERT_EQ(warnings.size(), 1u);
    const json& w = warnings.front();
    const std::int64_t frames = w["frames"].get<std::int64_t>();
    EXPECT_GT(frames, 3000);
    EXPECT_EQ(w["lastPtsNs"].get<std::int64_t>() - w["firstPtsNs"].get<std::int64_t>(),
              (frames - 1) * 10'000'000);
    // The one break in the stream is the dropped run.
    EXPECT_EQ(summary.gaps, 1);
    EXPECT_EQ(summary.gapNs, frames * 10'000'000);
  }
}

// Standard input ends while the reader is paused: the stop waits for the
// reader, which then gets every frame before "stopped".
TEST_F(CaptureProcessTest, AStopDuringAPauseWaitsForTheReader) {
  auto child = start(toneMachine());
  ASSERT_TRUE(child->waitForEvent("levels"));
  ASSERT_TRUE(child->pauseFrames(std::chrono::seconds(10)));
  child->closeStdin();
  child->resumeReadingFrames();
  const CaptureOutcome outcome = child->wait();
  expectOrderlyStop(outcome);
  EXPECT_TRUE(outcome.framesDropped().empty());
  for (const auto& [track, summary] : outcome.frames.tracks) {
    EXPECT_EQ(summary.gaps, 0);
    EXPECT_GT(summary.frames, 1000);
  }
}

// A reader that keeps the frame pipe open but never drains it again: the
// stop gives up on it about 3 s (real time) after its last progress, tells
// the application what it did not get, and ends with "stopped" and 0, on
// either clock.
TEST_F(CaptureProcessTest, AReaderThatStopsDrainingStillGetsAStop) {
  for (const bool virtualClock : {true, false}) {
    SCOPED_TRACE(virtualClock ? "virtual time" : "real time");
    auto child = virtualClock
                     ? start(toneMachine())
                     : std::make_unique<CaptureChild>(kSim, std::vector<std::string>{"capture"});
    ASSERT_TRUE(child->waitForEvent("levels"));
    ASSERT_TRUE(child->pauseFrames(std::chrono::seconds(2)));
    child->closeStdin();
    const CaptureOutcome outcome = child->wait();
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.events.back(), json({{"ev", "stopped"}}));
    EXPECT_EQ(outcome.count("stopped"), 1u);
    EXPECT_EQ(outcome.framesDropped().size(), 2u);
    EXPECT_EQ(outcome.diagnostics.find("# stop did not complete in time"), std::string::npos)
        << outcome.diagnostics;
  }
}

// An events reader that never reads: the frames keep coming, and the stop
// still ends in time.
TEST_F(CaptureProcessTest, AnEventsReaderThatNeverReadsHoldsUpNothing) {
  auto child = start(toneMachine({{"timeline", {{{"atMs", 900000}, {"do", "stdin-close"}}}}}),
                     {"--tracks", "mic"});
  ASSERT_TRUE(child->waitForEvent("ready"));
  child->stopReadingEvents();
  const CaptureOutcome outcome = child->wait();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  ASSERT_EQ(outcome.frames.tracks.count(Track::mic), 1u);
  const auto& mic = outcome.frames.tracks.at(Track::mic);
  EXPECT_EQ(mic.gaps, 0);
  EXPECT_GT(mic.frames, 89000);  // 900 s of 10 ms frames
}

// With only the microphone asked for and no input device at the start, the
// microphone is late, not lost: the run is ready, and a microphone plugged
// in later is recorded.
TEST_F(CaptureProcessTest, ALateMicrophoneWithoutADeviceJoinsWhenOneIsPluggedIn) {
  json scenario = toneMachine({{"timeline",
                                {{{"atMs", 12000}, {"do", "default-input"}, {"device", "mic"}},
                                 {{"atMs", 20000}, {"do", "stdin-close"}}}}});
  scenario["machine"].erase("defaultInput");
  auto child = start(scenario, {"--tracks", "mic"});
  const CaptureOutcome outcome = child->wait();
  expectOrderlyStop(outcome);
  const json* late = findEvent(outcome, "warning");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ((*late)["code"], "microphone-late");
  EXPECT_EQ(outcome.count("ready"), 1u);
  EXPECT_EQ(outcome.count("error"), 0u);
  ASSERT_EQ(outcome.frames.tracks.count(Track::mic), 1u);
  EXPECT_GT(outcome.frames.tracks.at(Track::mic).frames, 500);  // of the last 8 s
}

// Every scenario shipped with the helper plays to its end (its timeline
// ends the run) with a frame stream that keeps the format, following the
// mute button as the demo does.
TEST_F(CaptureProcessTest, EveryShippedScenarioRunsToItsEnd) {
  std::size_t scenarios = 0;
  for (const auto& entry : fs::directory_iterator(OSTREL_SCENARIOS_DIR)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++scenarios;
    std::ifstream in(entry.path());
    const json scenario = json::parse(in);
    const int status = scenario.value("expect", json::object()).value("exitStatus", 0);
    const CaptureOutcome outcome =
        CaptureChild(kSim, {"capture", "--pause-mic-when-muted", "--sim-scenario",
                            entry.path().string(), "--sim-clock", "virtual"})
            .wait();
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitStatus, status) << outcome.diagnostics;
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.back().value("ev", ""), status == 0 ? "stopped" : "error");
    EXPECT_TRUE(outcome.frames.keepsFormat()) << outcome.frames.faults.front().describe();
  }
  EXPECT_GT(scenarios, 0u);
}

}  // namespace
}  // namespace process_testing

namespace process_testing {
namespace {

// The product helper on this machine without a sound server: no Core Audio,
// no audio engine. System audio cannot come up, and the microphone says which
// server it missed; it waits out its 8-second start deferral (real time: this
// is the product's clock) and is then late: the run is ready and waits for an
// input device until it is stopped.
TEST(CaptureOnThisMachine, OnlyALateMicrophoneComesUp) {
  CaptureChild child(kHelper, {"capture"});
  ASSERT_TRUE(child.waitForEvent("ready"));
  child.closeStdin();
  const CaptureOutcome outcome = child.wait();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.diagnostics.rfind("# start: rate=48000 frameMs=10 frameSamples=480 mic=true "
                                      "system=true excludedPIDs=[",
                                      0),
            0u)
      << outcome.diagnostics;
  std::set<std::string> lost;
  for (const auto& e : outcome.events) {
    if (e.value("ev", "") != "source-unavailable") continue;
    lost.insert(e["track"].get<std::string>());
    if (e["track"] == "mic") {
      EXPECT_THAT(e["message"].get<std::string>(),
                  testing::EndsWith("engine.start failed: no sound server answered (PulseAudio, "
                                    "or PipeWire's pulse server)"));
    }
  }
  // The microphone has no input device yet, and says so; it is late, not
  // given up.
  EXPECT_EQ(lost, (std::set<std::string>{"mic", "system"}));
  std::set<std::string> warnings;
  for (const auto& e : outcome.events) {
    if (e.value("ev", "") == "warning") warnings.insert(e["code"].get<std::string>());
  }
  EXPECT_EQ(warnings.count("microphone-late"), 1u);
  EXPECT_EQ(outcome.count("ready"), 1u);
  ASSERT_FALSE(outcome.events.empty());
  EXPECT_EQ(outcome.events.back(), json({{"ev", "stopped"}}));
}

}  // namespace
}  // namespace process_testing
