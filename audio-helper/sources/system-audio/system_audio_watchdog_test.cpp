// The stall watchdog, rebuilds and stop of SystemAudioCapture, in virtual
// time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "audio-helper/platform/sim/test_machines.h"
#include "audio-helper/sources/system-audio/system_audio_capture.h"
#include "audio-helper/sources/system-audio/test_system_audio.h"

namespace {

using namespace platform;
using namespace system_audio_testing;
using SystemAudioRig = RigOn<platform::sim::SystemAudioMachine>;
using platform::sim::HalCall;
using platform::sim::kSelfObject;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const std::string kLost =
    R"j({"ev":"source-unavailable","message":"пересбор стека системного звука: no audio buffers for 5s (watchdog)","track":"system"})j";
const std::string kRecovered =
    R"({"ev":"source-recovered","message":"системный звук снова пишется","track":"system"})";
const std::string kLostLine =
    "# system: пересбор стека системного звука: no audio buffers for 5s (watchdog)";
const std::string kRecoveredLine = "# system: системный звук снова пишется";
const std::string kFormatLine = "# system audio tap: rate=48000.0 channels=2";

// Runs `total` seconds one second at a time and returns the seconds (from
// now) at which a new tap was created, that is, a rebuild began.
std::vector<int> rebuildSeconds(SystemAudioRig& rig, int total) {
  std::vector<int> at;
  std::size_t taps = rig.hal->tapsEverCreated().size();
  for (int s = 1; s <= total; ++s) {
    rig.vt.fastForwardBy(seconds(1));
    const std::size_t now = rig.hal->tapsEverCreated().size();
    if (now != taps) at.push_back(s);
    taps = now;
  }
  return at;
}

class SystemAudioWatchdogTest : public ::testing::Test {
 protected:
  SystemAudioWatchdogTest() : rig(kSonoma142) {}
  SystemAudioRig rig;
};

TEST_F(SystemAudioWatchdogTest, ATapThatNeverDeliversIsRebuiltAfter5sThenEvery15sUpToTen) {
  rig.hal->stopDelivering();
  rig.start();
  EXPECT_THAT(rebuildSeconds(rig, 200), ElementsAre(5, 20, 35, 50, 65, 80, 95, 110, 125, 140));
  // Each rebuild tears the old stack down before it builds the next.
  EXPECT_TRUE(teardownKeptOrder(rig.hal->calls()));
  EXPECT_EQ(rig.hal->liveTaps().size(), 1u);
  EXPECT_EQ(rig.hal->liveAggregates().size(), 1u);
  // Lost and recovered each time; the lines say the same.
  std::vector<std::string> events;
  for (int i = 0; i < 10; ++i) events.insert(events.end(), {kLost, kRecovered});
  EXPECT_EQ(rig.events.lines(), events);
  EXPECT_EQ(rig.diag.lines()[1], kLostLine);
  EXPECT_EQ(rig.diag.lines()[2], kFormatLine);
  EXPECT_EQ(rig.diag.lines()[3], kRecoveredLine);
}

TEST_F(SystemAudioWatchdogTest, AStallAfterAudioIsNoticedAt5sAndAudioAgainResetsTheCount) {
  rig.start();
  rig.vt.fastForwardBy(seconds(2));
  rig.hal->stopDelivering();
  // The last buffer came at 2 s: the tick at 7 s is the first 5 s after it.
  EXPECT_THAT(rebuildSeconds(rig, 6), ElementsAre(5));
  EXPECT_TRUE(rig.writer->live());
  rig.vt.fastForwardBy(seconds(14 * 10));
  EXPECT_EQ(rig.hal->tapsEverCreated().size(), 11u);  // the limit is reached
  rig.hal->resumeDelivering();
  rig.vt.fastForwardBy(seconds(20));
  rig.hal->stopDelivering();
  // A buffer set the count back to 0: rebuilding may start again.
  EXPECT_THAT(rebuildSeconds(rig, 6), ElementsAre(5));
}

TEST_F(SystemAudioWatchdogTest, FailedRebuildsWriteALineEachAndTheTrackStaysLost) {
  rig.start();
  rig.hal->stopDelivering();
  rig.hal->failCall(HalCall::createAggregateDevice, kAudioHardwareIllegalOperationError);
  EXPECT_THAT(rebuildSeconds(rig, 40), ElementsAre(5, 20, 35));
  const std::string failed =
      "# system audio restart failed: AudioHardwareCreateAggregateDevice → 1852797029 ('nope')";
  EXPECT_THAT(rig.diag.lines(),
              ElementsAre(kFormatLine, kLostLine, failed, kLostLine, failed, kLostLine, failed));
  EXPECT_THAT(rig.events.lines(), ElementsAre(kLost));
  EXPECT_FALSE(rig.writer->live());
  EXPECT_TRUE(rig.nothingLeft());
  // It comes back once a rebuild works.
  rig.hal->clearFaults();
  rig.hal->stopDelivering();
  EXPECT_THAT(rebuildSeconds(rig, 15), ElementsAre(10));  // 15 s after the one at 35 s
  EXPECT_THAT(rig.events.lines(), ElementsAre(kLost, kRecovered));
  EXPECT_TRUE(rig.writer->live());
}

const std::string kServiceLost =
    R"j({"ev":"source-unavailable","message":"пересбор стека системного звука: the audio service restarted","track":"system"})j";

void restartService(SystemAudioRig& rig) {
  rig.hal->notifyPropertyChanged(kAudioObjectSystemObject,
                                 propertyAddress(kAudioHardwarePropertyServiceRestarted));
}

TEST_F(SystemAudioWatchdogTest, AServiceRestartRebuildsAtOnceAndLeavesOutTheFamilyAsItReturns) {
  const pid_t shell = 5000, player = 5001;
  rig.addProcess(shell, 1);
  rig.addProcess(player, shell, 92);
  rig.start({shell});
  rig.vt.fastForwardBy(seconds(2));
  // The service goes away with its clients and comes back without them.
  rig.hal->stopDelivering();
  rig.hal->removeProcess(92);
  rig.vt.fastForwardBy(seconds(1));
  restartService(rig);
  rig.hal->resumeDelivering();
  EXPECT_THAT(rebuildSeconds(rig, 20), ElementsAre(1));
  EXPECT_THAT(rig.events.lines(), ElementsAre(kServiceLost, kRecovered));
  EXPECT_THAT(rig.hal->liveTaps().at(0).description.processes, ElementsAre(kSelfObject));
  // The player connects again: the rebuilt tap leaves it out.
  rig.addProcess(player, shell, 92);
  rig.vt.runUntilIdle();
  EXPECT_THAT(rig.hal->liveTaps().at(0).description.processes,
              UnorderedElementsAre(kSelfObject, 92));
}

TEST_F(SystemAudioWatchdogTest, AServiceRestartDuringARebuildBuildsOnceMoreAtOnce) {
  rig.start();
  rig.hal->stopDelivering();
  auto gate = std::make_shared<dispatch::Latch>();
  rig.hal->gateCall(HalCall::createAggregateDevice, gate);
  rig.hal->failCall(HalCall::createAggregateDevice, kAudioHardwareIllegalOperationError, 1);
  rig.vt.fastForwardBy(seconds(5));  // the watchdog's rebuild waits inside the platform
  ASSERT_EQ(rig.hal->tapsEverCreated().size(), 2u);
  restartService(rig);
  rig.vt.fastForwardBy(seconds(1));
  gate->release();
  rig.vt.runUntilIdle();
  // It fails (the service was away), and the next one starts at once, not
  // 15 s later.
  EXPECT_EQ(rig.hal->tapsEverCreated().size(), 3u);
  EXPECT_THAT(rig.events.lines(), ElementsAre(kLost, kRecovered));
  EXPECT_TRUE(rig.writer->live());
}

TEST_F(SystemAudioWatchdogTest, AStopDuringARebuildTearsTheNewStackDownWithoutStartingIt) {
  rig.start();
  rig.hal->stopDelivering();
  auto gate = std::make_shared<dispatch::Latch>();
  rig.hal->gateCall(HalCall::createAggregateDevice, gate);
  rig.vt.fastForwardBy(seconds(5));  // the rebuild waits inside the platform
  ASSERT_EQ(rig.hal->tapsEverCreated().size(), 2u);
  rig.capture->stop();
  const std::size_t framesAtStop = rig.frameBytes();
  gate->release();
  rig.vt.fastForwardBy(seconds(30));
  EXPECT_TRUE(rig.nothingLeft());
  EXPECT_TRUE(teardownKeptOrder(rig.hal->calls()));
  // The rebuild that lost never started its device, and nothing was written.
  EXPECT_THAT(
      rig.journal(),
      ElementsAre("createProcessTap 1000", "createAggregateDevice 1001", "createIOProcID 1001/1",
                  "deviceStart 1001/1", "deviceStop 1001/1", "destroyIOProcID 1001/1",
                  "destroyAggregateDevice 1001", "destroyProcessTap 1000", "createProcessTap 1003",
                  "createAggregateDevice 1004", "createIOProcID 1004/2", "destroyIOProcID 1004/2",
                  "destroyAggregateDevice 1004", "destroyProcessTap 1003"));
  EXPECT_THAT(rig.events.lines(), ElementsAre(kLost));
  EXPECT_EQ(rig.frameBytes(), framesAtStop);
  EXPECT_FALSE(rig.writer->live());
}

TEST_F(SystemAudioWatchdogTest, ARebuildHangingInThePlatformIsAbandonedAfter30sAndTriedAgain) {
  rig.start();
  rig.hal->stopDelivering();
  auto gate = std::make_shared<dispatch::Latch>();
  rig.hal->gateCall(HalCall::createProcessTap, gate);
  rig.vt.fastForwardBy(seconds(6));  // the rebuild began at 5 s and hangs
  rig.hal->ungateCall(HalCall::createProcessTap);
  rig.vt.fastForwardBy(seconds(28));
  EXPECT_THAT(rig.events.lines(), ElementsAre(kLost));
  rig.vt.fastForwardBy(seconds(1));  // 35 s: 30 s after it began
  EXPECT_THAT(rig.diag.lines(), Contains("# system audio restart abandoned: no result after 30s"));
  EXPECT_THAT(rig.events.lines(), ElementsAre(kLost, kRecovered));
  EXPECT_TRUE(rig.writer->live());
  // The hung call returns at last: its stack is not wanted and goes.
  gate->release();
  rig.vt.runUntilIdle();
  EXPECT_EQ(rig.hal->liveTaps().size(), 1u);
  EXPECT_EQ(rig.hal->liveAggregates().size(), 1u);
  EXPECT_EQ(rig.hal->ioProcs().size(), 1u);
  EXPECT_THAT(rig.events.lines(), ElementsAre(kLost, kRecovered));
  rig.capture->stop();
  EXPECT_TRUE(rig.nothingLeft());
  EXPECT_TRUE(teardownKeptOrder(rig.hal->calls()));
}

TEST_F(SystemAudioWatchdogTest, WhileAnAbandonedRebuildIsStuckTheNextOneThatHangsIsWaitedFor) {
  rig.start();
  rig.hal->stopDelivering();
  // Every rebuild hangs with its tap and aggregate device built.
  auto gate = std::make_shared<dispatch::Latch>();
  rig.hal->gateCall(HalCall::createIOProcID, gate);
  rig.vt.fastForwardBy(seconds(200));
  const auto abandoned = rig.diag.lines();
  EXPECT_EQ(std::count(abandoned.begin(), abandoned.end(),
                       "# system audio restart abandoned: no result after 30s"),
            1);
  // The start's stack, and the two rebuilds' begun at 5 s and at 35 s.
  EXPECT_EQ(rig.hal->tapsEverCreated().size(), 3u);
  EXPECT_EQ(rig.hal->liveTaps().size(), 2u);
  EXPECT_EQ(rig.hal->liveAggregates().size(), 2u);
  // Core Audio answers at last: the abandoned rebuild's stack goes, the
  // one waited for is taken.
  rig.hal->ungateCall(HalCall::createIOProcID);
  gate->release();
  rig.vt.runUntilIdle();
  EXPECT_EQ(rig.hal->liveTaps().size(), 1u);
  EXPECT_THAT(rig.events.lines(), ElementsAre(kLost, kRecovered));
  rig.capture->stop();
  EXPECT_TRUE(rig.nothingLeft());
  EXPECT_TRUE(teardownKeptOrder(rig.hal->calls()));
}

TEST_F(SystemAudioWatchdogTest, ARebuildWhoseCaptureIsGoneTearsTheOldStackDownAndBuildsNothing) {
  rig.start();
  rig.hal->stopDelivering();
  auto gate = std::make_shared<dispatch::Latch>();
  rig.hal->gateCall(HalCall::deviceStop, gate);
  rig.vt.fastForwardBy(seconds(5));  // the rebuild is stopping the old device
  rig.capture.reset();
  gate->release();
  rig.vt.runUntilIdle();
  EXPECT_TRUE(rig.nothingLeft());
  EXPECT_EQ(rig.hal->tapsEverCreated().size(), 1u);
  EXPECT_TRUE(teardownKeptOrder(rig.hal->calls()));
}

TEST_F(SystemAudioWatchdogTest, NoBufferReachesTheWriterOnceStopHasReturned) {
  rig.start();
  rig.vt.fastForwardBy(seconds(1));
  rig.capture->stop();
  const std::size_t framesAtStop = rig.frameBytes();
  EXPECT_GT(framesAtStop, 0u);
  rig.vt.fastForwardBy(seconds(10));
  EXPECT_EQ(rig.frameBytes(), framesAtStop);
  EXPECT_TRUE(rig.nothingLeft());
  // A stop without a start, or a second one, does nothing.
  const std::size_t calls = rig.journal().size();
  rig.capture->stop();
  auto idle = std::make_shared<SystemAudioCapture>(rig.writer, rig.emitter, nullptr, 48000, rig.t0,
                                                   std::set<pid_t>{}, "System Audio", rig.output);
  idle->stop();
  EXPECT_EQ(rig.journal().size(), calls);
}

}  // namespace
