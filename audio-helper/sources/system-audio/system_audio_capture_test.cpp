/*
 * Drives SystemAudioCapture on a simulated audio machine under virtual time and checks what a
 * start leaves on the platform, what reaches the writer, and what a stop undoes. Each test builds
 * a rig and may shape the simulated hardware before `start`: faults, delivery shape, tap format
 * and processes. It then advances the virtual clock and syncs the output queue before reading the
 * writer, because conversion and writing happen there. The journal records platform calls in
 * order, so an expected journal pins both which objects a build creates and the order in which
 * they go again.
 */
#include "audio-helper/sources/system-audio/system_audio_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "audio-helper/audio/pipeline/captured_output.h"
#include "audio-helper/platform/sim/test_machines.h"
#include "audio-helper/sources/system-audio/test_system_audio.h"

namespace {

using namespace platform;
using namespace system_audio_testing;
using platform::sim::kSelfObject;
using SystemAudioRig = RigOn<platform::sim::SystemAudioMachine>;
using platform::sim::HalCall;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using Unavailable = SystemAudioCapture::Unavailable;

// The two warnings a start emits around the permission step; the failure table expects them only
// on versions from 14.4 on.
const std::string kPrompt =
    R"({"code":"permission-prompt","ev":"warning","message":"возможен системный запрос доступа к записи системного звука","track":"system"})";
const std::string kResolved =
    R"({"code":"permission-resolved","ev":"warning","message":"запрос доступа к записи системного звука завершён","track":"system"})";
// The line `buildStack` writes for the simulated tap's default format of 48 kHz stereo.
const std::string kFormatLine = "# system audio tap: rate=48000.0 channels=2";

TEST(SystemAudioCaptureTest, ACleanStartRecordsAndStopTearsDownInThePlatformsOrder) {
  SystemAudioRig rig;
  rig.start();
  // `outcomes` collects each completion's value; a single Started shows the completion ran exactly
  // once.
  ASSERT_THAT(rig.outcomes(),
              ElementsAre(SystemAudioCapture::StartOutcome(SystemAudioCapture::Started{})));
  EXPECT_THAT(rig.events.lines(), ElementsAre(kPrompt, kResolved));
  EXPECT_THAT(rig.diag.lines(), ElementsAre(kFormatLine));
  EXPECT_EQ(rig.capture->deviceName(), "System Audio");
  EXPECT_TRUE(rig.writer->live());

  // The tap: private, unmuted, stereo, of everything but the helper.
  ASSERT_EQ(rig.hal->liveTaps().size(), 1u);
  const CATapDescription tap = rig.hal->liveTaps()[0].description;
  EXPECT_TRUE(tap.exclusive && tap.mixdown && !tap.mono && tap.isPrivate);
  EXPECT_EQ(tap.muteBehavior, CATapMuteBehavior::CATapUnmuted);
  EXPECT_EQ(tap.name, "System Audio");
  // With no PID excluded, only the helper's own process object is left out.
  EXPECT_THAT(tap.processes, ElementsAre(kSelfObject));
  // The aggregate: the tap alone, under a fresh UID of the helper's prefix.
  ASSERT_EQ(rig.hal->liveAggregates().size(), 1u);
  AggregateDeviceDescription aggregate = *rig.hal->liveAggregates()[0].description;
  EXPECT_THAT(aggregate["uid"].get<std::string>(),
              StartsWith("app.ostrel.audio-helper.system-audio."));
  // The UID is fresh for every aggregate, so it is checked by prefix and then removed; the rest
  // must match exactly, and the tap is referenced by its uuid.
  aggregate.erase("uid");
  EXPECT_EQ(aggregate, nlohmann::json::parse(R"({"name":"System Audio","private":true,
      "tapautostart":false,"taps":[{"drift":true,"uid":")" +
                                             tap.uuid + R"("}]})"));

  // One virtual second lets the device run its cycles; the empty sync then waits for every output
  // job posted before it, so the frame count includes them all.
  rig.vt.fastForwardBy(seconds(1));
  rig.output->sync([] {});
  EXPECT_GT(rig.writer->emittedFrames(), 90);

  rig.capture->stop();
  // Built as tap, aggregate, I/O callback, start, and torn down in exactly the reverse order.
  EXPECT_THAT(rig.journal(), ElementsAre("createProcessTap 1000", "createAggregateDevice 1001",
                                         "createIOProcID 1001/1", "deviceStart 1001/1",
                                         "deviceStop 1001/1", "destroyIOProcID 1001/1",
                                         "destroyAggregateDevice 1001", "destroyProcessTap 1000"));
  EXPECT_TRUE(rig.nothingLeft());
  EXPECT_EQ(rig.capture->deviceName(), "");
  EXPECT_FALSE(rig.writer->live());
  // Stopping again does nothing.
  rig.capture->stop();
  // A second stop adds no call, so the journal keeps its eight entries.
  EXPECT_EQ(rig.journal().size(), 8u);
}

TEST(SystemAudioCaptureTest, BuffersAlreadyQueuedForTheOutputAtTheStopAreWritten) {
  // The output queue is held up for a second (a reader behind at the stop);
  // the cycles of that second wait for it and still reach the track, as
  // the microphone's do.
  SystemAudioRig rig;
  rig.start();
  rig.vt.fastForwardBy(seconds(1));
  rig.output->sync([] {});
  const std::int64_t before = rig.writer->emittedFrames();
  auto held = std::make_shared<dispatch::Latch>();
  // The latch blocks the output queue, so the next second's copies pile up in the inbox behind it.
  rig.output->async([held] { held->wait(); });
  rig.vt.fastForwardBy(seconds(1));
  const auto stopper = dispatch::makeSerialQueue("test.stopper");
  // `stop` is synchronous, so it runs on a queue of its own while the test thread stays free to
  // release the latch.
  stopper->async([&rig] { rig.capture->stop(); });
  rig.vt.runUntilIdle();
  held->release();
  rig.vt.runUntilIdle();
  stopper->sync([] {});
  // Runs on the output queue, after the stop, so the count taken next includes what was left
  // partial.
  rig.output->sync([&rig] { rig.writer->flushPartialWithSilence(); });
  // A second of samples, give or take one cycle of 512.
  EXPECT_GE(rig.writer->emittedFrames() - before, 48000 - 1024);
}

TEST(SystemAudioCaptureTest, ASecondStartWhileRunningIsIgnored) {
  SystemAudioRig rig;
  rig.start();
  // A start while running never calls its completion, so there is still one outcome and one tap.
  rig.start();
  EXPECT_EQ(rig.outcomes().size(), 1u);
  EXPECT_EQ(rig.hal->tapsEverCreated().size(), 1u);
}

// Each case sets one fault before the start. Its journal shows which objects were created before
// the failing call and that each was destroyed again in reverse order.
TEST(SystemAudioCaptureTest, EachFailureGivesItsCodeAndLeavesNothingBehind) {
  struct Case {
    const char* label;
    OperatingSystemVersion version;
    std::function<void(sim::SimHal&)> fault;
    std::string code;
    std::string message;  // after the prefix
    std::vector<std::string> journal;
  };
  const std::string prefix = "системный звук недоступен: ";
  // Makes the chosen call return kAudioHardwareIllegalOperationError; messages print the code as a
  // number followed by four characters.
  const auto failing = [](HalCall call) {
    return [call](sim::SimHal& hal) { hal.failCall(call, kAudioHardwareIllegalOperationError); };
  };
  // No fault is set here: the version alone gives the unsupported code, and the empty journal
  // shows no platform call was made.
  const std::vector<Case> cases = {
      {"older than 14.2",
       kVentura,
       nullptr,
       "system-audio-unsupported",
       "запись системного звука требует macOS 14.2 или новее",
       {}},
      {"tap refused",
       kSonoma142,
       failing(HalCall::createProcessTap),
       "system-audio-denied",
       prefix + "AudioHardwareCreateProcessTap → 1852797029 ('nope')",
       {"createProcessTap failed 1852797029 ('nope')"}},
      {"tap object 0",
       kSonoma144,
       [](sim::SimHal& hal) { hal.succeedWithNothing(HalCall::createProcessTap); },
       "system-audio-denied",
       prefix + "AudioHardwareCreateProcessTap → noErr",
       {"createProcessTap 0"}},
      {"format unreadable",
       kSonoma144,
       [](sim::SimHal& hal) {
         // Only the tap exists when its format read fails, so it is the one object destroyed.
         hal.failPropertyRead(sim::kEveryObject, kAudioTapPropertyFormat,
                              kAudioHardwareUnspecifiedError);
       },
       "system-audio-unavailable",
       prefix + "kAudioTapPropertyFormat → 2003329396 ('what')",
       {"createProcessTap 1000", "destroyProcessTap 1000"}},
      {"aggregate refused",
       kSonoma144,
       failing(HalCall::createAggregateDevice),
       "system-audio-unavailable",
       prefix + "AudioHardwareCreateAggregateDevice → 1852797029 ('nope')",
       {"createProcessTap 1000", "createAggregateDevice failed 1852797029 ('nope')",
        "destroyProcessTap 1000"}},
      {"I/O callback refused",
       kSonoma144,
       failing(HalCall::createIOProcID),
       "system-audio-unavailable",
       prefix + "AudioDeviceCreateIOProcIDWithBlock → 1852797029 ('nope')",
       {"createProcessTap 1000", "createAggregateDevice 1001",
        "createIOProcID 1001/0 failed 1852797029 ('nope')", "destroyAggregateDevice 1001",
        "destroyProcessTap 1000"}},
      {"device does not start",
       kSonoma144,
       failing(HalCall::deviceStart),
       "system-audio-unavailable",
       prefix + "AudioDeviceStart → 1852797029 ('nope')",
       {"createProcessTap 1000", "createAggregateDevice 1001", "createIOProcID 1001/1",
        "deviceStart 1001/1 failed 1852797029 ('nope')", "destroyIOProcID 1001/1",
        "destroyAggregateDevice 1001", "destroyProcessTap 1000"}},
      {"no converter for a 24-bit tap",
       kSonoma144,
       [](sim::SimHal& hal) {
         // Packed 24-bit signed integers: 3 bytes a sample, 6 a stereo frame. No converter can be
         // built for this format, so the aggregate goes again before any I/O callback is created.
         AudioStreamBasicDescription packed24 = floatPCMFormat(48000, 2);
         packed24.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
         packed24.mBitsPerChannel = 24;
         packed24.mBytesPerFrame = packed24.mBytesPerPacket = 6;
         hal.setTapFormat(packed24);
       },
       "system-audio-unavailable",
       prefix + "не удалось построить конвертер формата тапа",
       {"createProcessTap 1000", "createAggregateDevice 1001", "destroyAggregateDevice 1001",
        "destroyProcessTap 1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh rig for each case keeps one case's faults and objects out of the next.
    SystemAudioRig rig(c.version);
    if (c.fault) c.fault(*rig.hal);
    rig.start();
    EXPECT_THAT(rig.outcomes(),
                ElementsAre(SystemAudioCapture::StartOutcome(Unavailable{c.code, c.message})));
    EXPECT_EQ(rig.journal(), c.journal);
    EXPECT_TRUE(rig.nothingLeft());
    EXPECT_EQ(rig.capture->deviceName(), "");
    EXPECT_FALSE(rig.writer->live());
    // The permission warnings bracket the start from 14.4 on, whatever came of it.
    const std::vector<std::string> warnings = {kPrompt, kResolved};
    // The 14.2 case gets no warnings; every 14.4 case gets both, failed or not.
    const bool prompts = c.version.atLeast(kSonoma144);
    EXPECT_EQ(rig.events.lines(), prompts ? warnings : std::vector<std::string>());
    // No watchdog runs after a failed start.
    rig.vt.fastForwardBy(seconds(30));
    EXPECT_EQ(rig.journal(), c.journal);
  }
}

TEST(SystemAudioCaptureTest, TheTapLeavesOutAProcessFamilyAndTheHelperButNoOneElse) {
  SystemAudioRig rig;
  const pid_t parent = 5000, child = 5001, grandchild = 5002, stranger = 6000;
  // The arguments are the PID, the parent PID and the process object. The grandchild is left out
  // through its parent, and the stranger's object 94 is not.
  rig.addProcess(parent, 1, 91);
  rig.addProcess(child, parent, 92);
  rig.addProcess(grandchild, child, 93);
  rig.addProcess(stranger, 1, 94);
  rig.start({parent});
  ASSERT_EQ(rig.hal->liveTaps().size(), 1u);
  EXPECT_THAT(rig.hal->liveTaps()[0].description.processes,
              UnorderedElementsAre(kSelfObject, 91, 92, 93));
  EXPECT_THAT(rig.diag.lines(), ElementsAre(kFormatLine));
}

TEST(SystemAudioCaptureTest, TheExcludedFamilyIsListedAgainWhenTheProcessListChanges) {
  SystemAudioRig rig;
  // The excluded shell plays nothing itself: it has no process object.
  const pid_t shell = 5000, player = 5001, stranger = 6000;
  // The shell has no process object, so at first only the helper's object is excluded.
  rig.addProcess(shell, 1);
  rig.start({shell});
  const auto excluded = [&] { return rig.hal->liveTaps().at(0).description.processes; };
  EXPECT_THAT(excluded(), ElementsAre(kSelfObject));
  // Its player connects later and is left out from then on; a stranger
  // changes nothing.
  rig.addProcess(player, shell, 92);
  // `runUntilIdle` lets the listener's relisting on the control queue run and set the tap's
  // description.
  rig.vt.runUntilIdle();
  EXPECT_THAT(excluded(), UnorderedElementsAre(kSelfObject, 92));
  rig.addProcess(stranger, 1, 94);
  rig.vt.runUntilIdle();
  EXPECT_THAT(excluded(), UnorderedElementsAre(kSelfObject, 92));
  rig.hal->removeProcess(92);
  rig.vt.runUntilIdle();
  EXPECT_THAT(excluded(), ElementsAre(kSelfObject));
  // The same tap throughout, and a line per change.
  EXPECT_EQ(rig.hal->tapsEverCreated().size(), 1u);
  // The counts include the helper's own object: 2 after the player joins, 1 after it is removed.
  EXPECT_THAT(rig.diag.lines(),
              ElementsAre(kFormatLine, "# system audio: processes excluded from the tap: 2",
                          "# system audio: processes excluded from the tap: 1"));
}

TEST(SystemAudioCaptureTest, WithNoProcessObjectToLeaveOutTheTapRecordsEverythingAndSaysSo) {
  SystemAudioRig rig;
  // With the helper's own object gone, nothing is left to exclude: the tap gets an empty list, and
  // a warning line comes before the format line.
  rig.hal->removeProcess(kSelfObject);
  rig.start();
  ASSERT_EQ(rig.hal->liveTaps().size(), 1u);
  EXPECT_THAT(rig.hal->liveTaps()[0].description.processes, IsEmpty());
  EXPECT_THAT(rig.diag.lines(),
              ElementsAre("# system audio: ни один процесс не исключён из тапа — проверь "
                          "--exclude-pid",
                          kFormatLine));
}

TEST(SystemAudioCaptureTest, EachCycleIsPlacedByItsHostTimeOrElseByItsArrival) {
  struct Case {
    const char* label;
    bool hostTimeValid;
    std::uint64_t firstPtsNs;
  };
  // Cycles of 100 ms from the start at t0: the first one's input was heard
  // at t0 and arrives 100 ms later.
  const std::vector<Case> cases = {
      {"host time", true, 0},
      {"no valid host time", false, 100'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SystemAudioRig rig;
    sim::DeliveryShape shape;
    shape.hostTimeValid = c.hostTimeValid;
    rig.hal->setDelivery(sim::kEveryObject, shape);
    rig.start();
    rig.vt.fastForwardBy(std::chrono::milliseconds(250));
    rig.capture->stop();
    const auto frames = pipeline_test::decodeFrames(rig.frames.text());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().ptsNs, c.firstPtsNs);
  }
}

TEST(SystemAudioCaptureTest, WhatACycleCarriesDecidesWhatIsWrittenAndWhetherTheWatchdogIsFed) {
  struct Case {
    const char* label;
    sim::DeliveryShape shape;
    bool written;
    bool rebuilt;  // within 10 s
  };
  // A 4-byte buffer counts as audio for the watchdog but holds no whole frame to write. Null data
  // and missing buffers do not feed the watchdog, so after the 5 s stall a rebuild comes within 10
  // s and more than one tap is ever created.
  sim::DeliveryShape shortBuffer, nullData, noBuffers;
  shortBuffer.firstBufferBytes = 4;  // half a frame
  nullData.nullData = true;
  noBuffers.noBuffers = true;
  const std::vector<Case> cases = {
      {"whole buffers", {}, true, false},
      {"shorter than a frame: audio for the watchdog, nothing to write", shortBuffer, false, false},
      {"no data", nullData, false, true},
      {"no buffers", noBuffers, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SystemAudioRig rig;
    rig.hal->setDelivery(sim::kEveryObject, c.shape);
    rig.start();
    rig.vt.fastForwardBy(seconds(10));
    rig.output->sync([] {});
    EXPECT_EQ(rig.frameBytes() > 0, c.written);
    EXPECT_EQ(rig.hal->tapsEverCreated().size() > 1, c.rebuilt);
  }
}

TEST(SystemAudioCaptureTest, APlanarTapIsCopiedBufferByBufferIntoStereoFrames) {
  SystemAudioRig rig;
  rig.hal->setTapFormat(floatPCMFormat(48000, 2, /*interleaved=*/false));
  // Channel 0 carries 0.25 and channel 1 carries 0.5 in separate buffers; the first written frame
  // must interleave them in that order, showing each channel buffer landed in its own slot.
  rig.hal->setSystemSignal(
      [](std::uint64_t, std::uint32_t channel) { return 0.25f * float(channel + 1); });
  rig.start();
  rig.vt.fastForwardBy(std::chrono::milliseconds(250));
  rig.capture->stop();
  const auto frames = pipeline_test::decodeFrames(rig.frames.text());
  ASSERT_FALSE(frames.empty());
  const auto& samples = frames.front().samples;
  ASSERT_GE(samples.size(), 2u);
  EXPECT_EQ(samples[0], 0.25f);
  EXPECT_EQ(samples[1], 0.5f);
}

}  // namespace
