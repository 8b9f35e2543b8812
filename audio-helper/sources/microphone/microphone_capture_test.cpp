/*
 * Runs `MicrophoneCapture` on a simulated machine with three microphones under virtual time `vt`,
 * with a real resampling converter. Scripted engines fail, hang on a latch, raise platform
 * exceptions or take time in chosen calls. Each test checks what the start completion reported and
 * when, the diagnostic lines and emitted events, the times and queues of engine creations, and the
 * frames the track recorder received.
 */
#include "audio-helper/sources/microphone/microphone_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/audio_converter.h"
#include "audio-helper/platform/linux/soxr_converter.h"
#include "audio-helper/platform/notification_center.h"
#include "audio-helper/platform/sim/test_machines.h"
#include "audio-helper/sources/microphone/microphone_test_support.h"

namespace {

using namespace platform;
using namespace microphone_test;
using namespace platform::sim;
using platform::sim::EngineCall;
using platform::sim::EngineScript;
using platform::sim::SimAudioEngineFactory;
using platform::sim::SimCaptureAuthorization;
using platform::sim::SimHal;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The microphone on the simulated three-microphone Mac, converting with the
// real converter, installed as the helper installs it.
struct MicRig : MicrophoneMachine, MicCapture {
  // The converter factory is installed before any engine can start, so every buffer goes through
  // the real converter.
  MicRig() : MicCapture(env.time()) {
    installAudioConverterFactory(std::make_shared<linux_os::SoxrAudioConverterFactory>());
  }

  // Creation times in virtual seconds, in order of creation, which the retry and watchdog tests
  // compare against exact schedules.
  std::vector<double> engineCreationTimes() const {
    std::vector<double> out;
    for (const auto& record : engines->engines()) out.push_back(secondsAt(record.createdAt));
    return out;
  }
};

class MicrophoneCaptureTest : public ::testing::Test, public MicRig {};

// Builds an engine script from a default one changed by `edit`.
template <class Edit>
EngineScript script(Edit edit) {
  EngineScript s;
  edit(s);
  return s;
}

// An engine whose start call fails with a platform error described as "busy".
EngineScript failingStart() {
  return script([](EngineScript& s) { s.startError = PlatformError{"sim", -10868, "busy", {}}; });
}

// An engine whose start call blocks until `gate` is released, simulating a start wedged in the
// platform.
EngineScript hangingStart(std::shared_ptr<dispatch::Latch> gate) {
  return script([&](EngineScript& s) { s.hangs = {{EngineCall::start, std::move(gate)}}; });
}

const std::string kRecovered =
    R"({"ev":"source-recovered","message":"микрофон снова пишет","track":"mic"})";

// Two seconds at 48 kHz in 10 ms frames is 200 frames; 180 allows for what the converter holds
// back.
TEST_F(MicrophoneCaptureTest, AStartThatSucceedsReportsStartedAndWritesTheTrack) {
  start();
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Started{})));
  EXPECT_THAT(lines("microphone segment started"),
              ElementsAre("microphone segment started: inputRate=48000.0 inputChannels=2 "
                          "transport=BuiltIn builtIn=true voiceProcessing=true"));
  EXPECT_EQ(mic->deviceName(), "MacBook Pro Microphone");
  EXPECT_TRUE(writer->live());
  vt.fastForwardBy(seconds(2));
  // Two seconds of 10 ms frames, less what the converter holds back.
  EXPECT_GE(recorder.count(), 180u);
  EXPECT_THAT(events(), IsEmpty());  // never lost, so nothing recovered

  // A second start is ignored and its completion never called.
  start();
  vt.fastForwardBy(seconds(10));
  EXPECT_EQ(outcomesSoFar().size(), 1u);
  EXPECT_EQ(engines->engines().size(), 1u);
}

// Five starts fail in a row; the sixth engine, left to the stall watchdog, succeeds with the
// default script.
TEST_F(MicrophoneCaptureTest, FailedStartsAreRetriedAfterGrowingDelaysThenLeftToTheWatchdog) {
  for (int i = 0; i < 5; ++i) engines->queueScript(failingStart());
  start();
  vt.fastForwardBy(seconds(4));
  // The cumulative delays are 0, 0 + 0.25, + 0.5, + 1 and + 2 seconds.
  EXPECT_THAT(engineCreationTimes(), ElementsAre(0.0, 0.25, 0.75, 1.75, 3.75));
  const std::string failed = "engine start failed (attempt ";
  EXPECT_THAT(lines("engine start"),
              ElementsAre(failed + "1): engine.start failed: busy",
                          failed + "2): engine.start failed: busy",
                          failed + "3): engine.start failed: busy",
                          failed + "4): engine.start failed: busy",
                          failed + "5): engine.start failed: busy",
                          "engine start retries exhausted, waiting for watchdog"));
  EXPECT_THAT(
      lines("retrying"),
      ElementsAre("retrying engine start (attempt 2)", "retrying engine start (attempt 3)",
                  "retrying engine start (attempt 4)", "retrying engine start (attempt 5)"));
  // Five failures produce a single unavailable event.
  EXPECT_THAT(events(), ElementsAre(R"({"ev":"source-unavailable","message":"не удалось поднять )"
                                    R"(микрофон: engine.start failed: busy","track":"mic"})"));
  EXPECT_FALSE(writer->live());

  // The caller hears at the deferral time, and the watchdog measures from
  // the exhaustion: the first tick 5 s after it starts a sixth engine.
  vt.fastForwardBy(seconds(6));
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Deferred{})));
  EXPECT_THAT(outcomeTimesSoFar(), ElementsAre(8.0));
  // The stall is checked on the route monitor's 750 ms ticks: 3.75 + 5 = 8.75 s, so the tick at
  // 9.0 s starts the sixth engine.
  EXPECT_THAT(engineCreationTimes(), ElementsAre(0.0, 0.25, 0.75, 1.75, 3.75, 9.0));
  EXPECT_THAT(lines("microphone: forced"),
              Contains("microphone: forced engine rotation (no audio buffers for 5s (watchdog))"));
  EXPECT_TRUE(writer->live());
  EXPECT_THAT(events(), Contains(kRecovered));
}

// One failure at 0 s, then the retry at 0.25 s succeeds. The caller hears Started then, and the
// deferral timer at 8 s finds the completion already used.
TEST_F(MicrophoneCaptureTest, ARetryThatSucceedsCompletesTheStartWithStarted) {
  engines->queueScript(failingStart());
  start();
  vt.fastForwardBy(seconds(1));
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Started{})));
  EXPECT_THAT(outcomeTimesSoFar(), ElementsAre(0.25));
  vt.fastForwardBy(seconds(10));
  EXPECT_EQ(outcomesSoFar().size(), 1u);
  EXPECT_TRUE(writer->live());
}

TEST_F(MicrophoneCaptureTest, WithNoInputDeviceTheStartIsDeferredAndAReturningDeviceIsTaken) {
  // No default input: the engine reports a zero format and the first start fails.
  hal->setDefaultInputDevice(0);
  start();
  EXPECT_THAT(lines("engine start failed"),
              ElementsAre("engine start failed (attempt 1): invalid input format (sampleRate=0.0, "
                          "channels=0)"));
  vt.fastForwardBy(seconds(8));
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Deferred{})));
  // Retries find no default input, and the failed attempt had no device to fall back on, so the
  // input is marked unavailable and no engine is created.
  EXPECT_EQ(engines->engines().size(), 1u);

  // The route monitor, started on the first failure, picks up the new default within one tick.
  hal->setDefaultInputDevice(kUsbMic);
  vt.fastForwardBy(seconds(1));
  EXPECT_THAT(
      events(),
      Contains(R"({"device":"USB Mic","ev":"device-changed","reason":"reconnect","track":"mic"})"));
  EXPECT_THAT(lines("microphone segment started"),
              ElementsAre("microphone segment started: inputRate=44100.0 inputChannels=1 "
                          "transport=USB builtIn=false voiceProcessing=false"));
  EXPECT_TRUE(writer->live());
}

// The first start hangs, so the 8 s timers answer Deferred and abandon the attempt.
TEST_F(MicrophoneCaptureTest, AWedgedFirstStartIsDeferredAndTheNextAttemptGetsAFreshQueue) {
  engines->queueScript(hangingStart(gate));
  start(/*permissionJustGranted=*/false);
  vt.fastForwardBy(seconds(8));
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Deferred{})));
  // The environment line gives the device count, the aggregate count and the start queue
  // generation at the time of the deferral.
  EXPECT_THAT(lines("engine start did not finish in time"),
              ElementsAre("engine start did not finish in time; capture continues, microphone will "
                          "join later (audioDevices 3, aggregates 0, generation 0)"));
  // The watchdog measures from the deferral: its rotation begins an attempt
  // while the first still hangs, on a fresh queue.
  vt.fastForwardBy(seconds(6));
  EXPECT_THAT(lines("engine start wedged"),
              ElementsAre("engine start wedged in CoreAudio; switching to a fresh start queue "
                          "(generation 1)"));
  // The first engine's queue is still blocked by the hung start, so the second is created on
  // generation 1.
  ASSERT_EQ(engines->engines().size(), 2u);
  EXPECT_EQ(engines->engines()[0].createdOn, "audio-helper.microphone.engine-start.0");
  EXPECT_EQ(engines->engines()[1].createdOn, "audio-helper.microphone.engine-start.1");
  EXPECT_TRUE(writer->live());

  // The late engine finishes: retired with its tap removed, released 2 s on.
  gate->release();
  vt.runUntilIdle();
  const dispatch::Time finished = vt.now();
  EXPECT_THAT(engines->journal(), Contains("engine 1 removeTap"));
  vt.fastForwardBy(seconds(3));
  EXPECT_EQ(engines->engines()[0].releasedAt, finished + 2'000'000'000);
  // Only the engine taken on generation 1 stays alive.
  EXPECT_EQ(engines->liveEngines(), 1u);
  EXPECT_EQ(engines->liveTaps(), 1u);
}

// A configuration change rotates a working engine onto a start that hangs; the first start has
// already been answered.
TEST_F(MicrophoneCaptureTest, ALaterAttemptThatHangsIsAbandonedAndReplacedOnAFreshQueue) {
  start();
  engines->queueScript(hangingStart(gate));
  engines->postConfigurationChange(1);
  vt.fastForwardBy(seconds(7));
  EXPECT_EQ(engines->engines().size(), 2u);
  // During the hung rotation the writer is not live.
  EXPECT_FALSE(writer->live());
  // Abandoned at 8 s, rotated by the watchdog 5 s later onto queue 1.
  vt.fastForwardBy(seconds(7));
  // The hung attempt has been in flight since about 0 s, well past 8 s, when the watchdog rotates,
  // so a fresh queue is used.
  EXPECT_THAT(lines("engine start wedged"), ElementsAre(testing::HasSubstr("(generation 1)")));
  EXPECT_EQ(engines->engines().size(), 3u);
  EXPECT_TRUE(writer->live());
  EXPECT_EQ(outcomesSoFar().size(), 1u);
}

// Every start hangs: each abandoned attempt leads to a watchdog rotation, and six rotations
// without a buffer end in surrender.
TEST_F(MicrophoneCaptureTest, WhenEveryAttemptHangsTheMicrophoneIsGivenUp) {
  engines->setDefaultScript(hangingStart(gate));
  start();
  vt.fastForwardBy(seconds(200));
  const std::string message = "микрофон не отдал ни одного буфера за 6 попыток подряд";
  EXPECT_THAT(lines("microphone: giving up"),
              ElementsAre("microphone: giving up for this recording — " + message));
  EXPECT_THAT(events(), ElementsAre(R"({"ev":"source-unavailable","message":")" + message +
                                    R"(","track":"mic"})"));
  // The first engine plus six rotations; the caller was answered only once, with Deferred.
  EXPECT_EQ(engines->engines().size(), 7u);  // the first and six rotations
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Deferred{})));
}

// Buffers already copied but not yet written survive a stop, while a rotation changes the current
// session and so the output queue drops them.
TEST(MicrophoneQueuedBuffers, StopKeepsThemButARotationDropsThem) {
  struct Case {
    const char* label;
    std::function<void(MicRig&)> interrupt;
    bool kept;
  };
  const Case cases[] = {
      {"stop", [](MicRig& rig) { rig.mic->stop(); }, true},
      {"rotation", [](MicRig& rig) { rig.engines->postConfigurationChange(1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MicRig rig;
    rig.start();
    rig.vt.fastForwardBy(seconds(1));
    // Hold the output queue while the engine delivers three more buffers.
    auto held = std::make_shared<dispatch::Latch>();
    // The output queue is blocked until `held` is released, so delivered buffers pile up
    // unwritten.
    rig.outputQueue->async([held] { held->wait(); });
    // At 48 kHz a 4096-frame buffer lasts about 85 ms, so 260 ms yields three buffers.
    rig.vt.fastForwardBy(milliseconds(260));
    const std::size_t before = rig.recorder.count();
    c.interrupt(rig);
    rig.vt.runUntilIdle();
    held->release();
    rig.vt.runUntilIdle();
    // 3 x 4096 frames make about 25 frames of 10 ms.
    if (c.kept) {
      EXPECT_GE(rig.recorder.count(), before + 24);
    } else {
      EXPECT_EQ(rig.recorder.count(), before);
    }
  }
}

// A rotation that finds the microphone permission no longer determined warns and gives up instead
// of starting a new engine.
TEST_F(MicrophoneCaptureTest, ARotationThatFindsThePermissionForgottenGivesUpWithAWarning) {
  start();
  authorization->setStatus(AuthorizationStatus::notDetermined);
  engines->postConfigurationChange(1);
  vt.runUntilIdle();
  const std::string message = "система не сохраняет разрешение микрофона — сборка без подписи";
  EXPECT_THAT(
      events(),
      ElementsAre(R"({"code":"microphone-permission-not-persisted","ev":"warning",)"
                  R"("message":")" +
                      message + R"("})",
                  R"({"ev":"source-unavailable","message":")" + message + R"(","track":"mic"})"));
  EXPECT_THAT(lines("microphone: giving up"),
              ElementsAre("microphone: giving up for this recording — " + message));
  // No replacement engine was created, and the old engine's tap is gone.
  EXPECT_EQ(engines->engines().size(), 1u);
  EXPECT_EQ(engines->liveTaps(), 0u);
}

// With invalid host times, each buffer is timed by its arrival rather than its host time, and no
// silence fill is inserted.
TEST_F(MicrophoneCaptureTest, BuffersWithoutAValidHostTimeArePlacedWhereTheyArrived) {
  engines->setHostTimeValid(false);
  start();
  vt.fastForwardBy(seconds(2));
  const auto frames = recorder.frames();
  ASSERT_GE(frames.size(), 150u);
  EXPECT_EQ(
      std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.silenceFill; }), 0);
  // The arrival time is the end of a buffer: the last frame lies within one
  // buffer of the present.
  EXPECT_GE(frames.back().ptsNs, 1'800'000'000u);
  EXPECT_LE(frames.back().ptsNs, 2'100'000'000u);
}

// The last buffer arrives at 0.94 s, and 0.94 + 5 = 5.94 s, so the tick at 6.0 s rotates. Later
// rotations are held to 15 s apart: 21, 36, 51, 66 and 81 s. The seventh stall gives up rather
// than rotating.
TEST_F(MicrophoneCaptureTest, TheWatchdogRotatesAtMostEvery15SecondsAndGivesUpOnTheSeventh) {
  start();
  vt.fastForwardBy(seconds(1));
  engines->stopDelivering();  // the last buffer came at 0.94 s
  vt.fastForwardBy(seconds(100));
  EXPECT_THAT(engineCreationTimes(), ElementsAre(0.0, 6.0, 21.0, 36.0, 51.0, 66.0, 81.0));
  EXPECT_EQ(lines("microphone: forced engine rotation (no audio buffers for 5s (watchdog))").size(),
            6u);
  const std::string message = "микрофон не отдал ни одного буфера за 6 попыток подряд";
  EXPECT_THAT(lines("microphone: giving up"),
              ElementsAre("microphone: giving up for this recording — " + message));
  EXPECT_THAT(events(), Contains(R"({"ev":"source-unavailable","message":")" + message +
                                 R"(","track":"mic"})"));
  // Surrender leaves no engine running.
  EXPECT_EQ(engines->liveEngines(), 0u);

  // Given up: route changes and stalls do nothing any more.
  hal->setDefaultInputDevice(kUsbMic);
  engines->resumeDelivering();
  vt.fastForwardBy(seconds(60));
  EXPECT_EQ(engines->engines().size(), 7u);
  // The first start succeeded, so the caller's single answer stays Started.
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Started{})));
}

// An output queue that writes nothing for 8 s while the engine keeps delivering must not trigger a
// rotation or break the recorded timeline.
TEST_F(MicrophoneCaptureTest, AnOutputQueueThatIsHeldUpIsNoStallOfTheMicrophone) {
  start();
  vt.fastForwardBy(seconds(1));
  // The output queue waits 8 s (a reader that leaves the pipe full); the
  // engine keeps delivering all the while.
  auto held = std::make_shared<dispatch::Latch>();
  outputQueue->async([held] { held->wait(); });
  vt.fastForwardBy(seconds(8));
  held->release();
  vt.fastForwardBy(seconds(2));
  EXPECT_EQ(engines->engines().size(), 1u);
  EXPECT_THAT(lines("microphone: forced"), IsEmpty());
  EXPECT_EQ(recorder.breaks(), 0u);
}

// A buffer between rotations resets the count of rotations without a buffer.
TEST_F(MicrophoneCaptureTest, ABufferBetweenRotationsStartsTheCountAgain) {
  start();
  vt.fastForwardBy(seconds(1));
  engines->stopDelivering();
  vt.fastForwardBy(seconds(52));  // rotations at 6, 21, 36 and 51 s
  engines->resumeDelivering();
  vt.fastForwardBy(seconds(1));
  engines->stopDelivering();
  vt.fastForwardBy(seconds(120));
  // Six more rotations after the buffer, then the surrender.
  EXPECT_EQ(engines->engines().size(), 11u);
  EXPECT_EQ(lines("microphone: giving up").size(), 1u);
}

TEST_F(MicrophoneCaptureTest, AfterAFreshGrantTheFirstStallCountsAfterOneSecond) {
  engines->stopDelivering();
  start(/*permissionJustGranted=*/true);
  vt.fastForwardBy(seconds(17));
  EXPECT_THAT(engineCreationTimes(), ElementsAre(0.0, 1.5, 16.5));
  EXPECT_THAT(
      lines("microphone: forced"),
      ElementsAre("microphone: forced engine rotation (no audio buffers for 1s (watchdog))",
                  "microphone: forced engine rotation (no audio buffers for 5s (watchdog))"));
}

// The USB microphone becomes default at 1 s, and the tick at 1.5 s rotates to it.
TEST_F(MicrophoneCaptureTest, TheRouteMonitorFollowsTheDefaultInputAndItsLossAndReturn) {
  start();
  vt.fastForwardBy(seconds(1));
  hal->setDefaultInputDevice(kUsbMic);
  vt.fastForwardBy(seconds(1));
  EXPECT_THAT(lines("microphone: forced"),
              ElementsAre("microphone: forced engine rotation (default input changed: "
                          "transport=USB)"));
  EXPECT_THAT(lines("microphone segment started").back(),
              "microphone segment started: inputRate=44100.0 inputChannels=1 transport=USB "
              "builtIn=false voiceProcessing=false");
  EXPECT_EQ(mic->deviceName(), "USB Mic");

  // Losing the default input stops the engine and removes its tap.
  hal->setDefaultInputDevice(0);
  vt.fastForwardBy(seconds(3));
  EXPECT_FALSE(writer->live());
  EXPECT_EQ(engines->liveTaps(), 0u);
  // The returning input is announced as a reconnect and the source as recovered.
  hal->setDefaultInputDevice(kHeadset);
  vt.fastForwardBy(seconds(1));
  EXPECT_TRUE(writer->live());
  EXPECT_THAT(
      events(),
      ElementsAre(
          R"({"device":"USB Mic","ev":"device-changed","reason":"follow-default","track":"mic"})",
          R"({"ev":"source-unavailable","message":"устройства ввода нет в системе","track":"mic"})",
          R"({"device":"Headset","ev":"device-changed","reason":"reconnect","track":"mic"})",
          kRecovered));
}

// The rotation to the USB microphone hangs, so each tick that sees the headset as the new default
// can only announce it. The ticks from 1.5 to 8.25 s are 10 announcements, and the rotating tick
// at 9 s is the 11th.
TEST_F(MicrophoneCaptureTest, ARouteChangeWhileAnAttemptIsAwaitedIsRepeatedUntilItCanRotate) {
  start();
  engines->queueScript(hangingStart(gate));
  hal->setDefaultInputDevice(kUsbMic);
  vt.fastForwardBy(milliseconds(750));  // rotates to the USB microphone, whose start hangs
  hal->setDefaultInputDevice(kHeadset);
  vt.fastForwardBy(seconds(10));
  const std::string headset =
      R"({"device":"Headset","ev":"device-changed","reason":"follow-default","track":"mic"})";
  const auto all = events();
  // The ticks from 1.5 s to 8.25 s find the attempt awaited; it is abandoned
  // at 8.75 s, and the tick at 9 s rotates to the headset.
  EXPECT_EQ(std::count(all.begin(), all.end(), headset), 11);
  EXPECT_EQ(engines->engines().size(), 3u);
  EXPECT_EQ(mic->deviceName(), "Headset");
  EXPECT_TRUE(writer->live());
}

// The observer is tied to the current engine: a change posted for the retired engine is ignored,
// and only one observer remains registered.
TEST_F(MicrophoneCaptureTest, AConfigurationChangeRotatesOnlyTheCurrentEngine) {
  start();
  engines->postConfigurationChange(1);
  vt.runUntilIdle();
  EXPECT_THAT(lines("microphone: forced"),
              ElementsAre("microphone: forced engine rotation (engine configuration change)"));
  EXPECT_EQ(engines->engines().size(), 2u);
  engines->postConfigurationChange(1);  // retired, not yet released: stale
  vt.fastForwardBy(seconds(1));
  EXPECT_EQ(engines->engines().size(), 2u);
  EXPECT_EQ(center->observerCount(), 1u);
  EXPECT_TRUE(writer->live());
}

// The configuration-change rotation already lands on the new default, so the route monitor's next
// tick sees no change and the device is announced once.
TEST_F(MicrophoneCaptureTest, AConfigurationChangeOntoANewDefaultInputIsAnnouncedOnce) {
  start();
  vt.fastForwardBy(milliseconds(100));
  // The engine follows the default input, so its configuration changes
  // before the route monitor's next tick sees the new default.
  hal->setDefaultInputDevice(kUsbMic);
  engines->postConfigurationChange(1);
  vt.fastForwardBy(seconds(2));
  EXPECT_THAT(lines("microphone: forced"),
              ElementsAre("microphone: forced engine rotation (engine configuration change)"));
  EXPECT_EQ(mic->deviceName(), "USB Mic");
  EXPECT_THAT(events(), ElementsAre(R"({"device":"USB Mic","ev":"device-changed",)"
                                    R"("reason":"follow-default","track":"mic"})"));
}

// As the cases show, voice processing is on for a built-in or unidentified input with more than
// one channel, off for mono or Bluetooth, and off with a logged line when enabling it fails.
// Whatever arrives, the track receives one channel at 48 kHz.
TEST(MicrophoneVoiceProcessing, OnlyMultiChannelBuiltInInputsGetIt) {
  const AudioFormat mono{CommonFormat::float32, 48000, 1, false};
  const AudioFormat stereo{CommonFormat::float32, 48000, 2, false};
  struct Case {
    const char* label;
    AudioObjectID device;  // 0: no default input
    std::optional<AudioFormat> format;
    bool voiceProcessingFails;
    std::string segment;
    std::vector<std::string> failureLines;
  };
  const std::string vpFailed = "setVoiceProcessingEnabled failed: not now";
  const Case cases[] = {
      {"built-in stereo",
       kBuiltInMic,
       std::nullopt,
       false,
       "inputRate=48000.0 inputChannels=2 transport=BuiltIn builtIn=true voiceProcessing=true",
       {}},
      {"built-in mono",
       kBuiltInMic,
       mono,
       false,
       "inputRate=48000.0 inputChannels=1 transport=BuiltIn builtIn=true voiceProcessing=false",
       {}},
      {"Bluetooth stereo",
       kHeadset,
       std::nullopt,
       false,
       "inputRate=16000.0 inputChannels=2 transport=Bluetooth builtIn=false voiceProcessing=false",
       {}},
      {"no readable default input, stereo",
       0,
       stereo,
       false,
       "inputRate=48000.0 inputChannels=2 transport=unknown builtIn=false voiceProcessing=true",
       {}},
      {"voice processing refused",
       kBuiltInMic,
       std::nullopt,
       true,
       "inputRate=48000.0 inputChannels=2 transport=BuiltIn builtIn=true voiceProcessing=false",
       {vpFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MicRig rig;
    rig.hal->setDefaultInputDevice(c.device);
    rig.engines->setDefaultScript(script([&](EngineScript& s) {
      s.format = c.format;
      if (c.voiceProcessingFails) s.voiceProcessingError = PlatformError{"sim", 1, "not now", {}};
    }));
    rig.start();
    EXPECT_THAT(rig.lines("microphone segment started"),
                ElementsAre("microphone segment started: " + c.segment));
    EXPECT_EQ(rig.lines("setVoiceProcessingEnabled"), c.failureLines);
    if (c.device != 0) {  // without a default input the route monitor stops the engine
      rig.vt.fastForwardBy(seconds(2));
      // Two seconds of 10 ms frames is 200; 150 leaves room for the converter's delay.
      EXPECT_GE(rig.recorder.count(), 150u);  // one channel at 48 kHz whatever came in
    }
  }
}

TEST_F(MicrophoneCaptureTest, WhileMutedTheTrackCarriesZerosOnAnUnbrokenTimeline) {
  start();
  vt.fastForwardBy(seconds(1));
  // The second identical call logs nothing more.
  mic->setMuted(true);
  mic->setMuted(true);
  const std::size_t mutedFrom = recorder.count();
  vt.fastForwardBy(seconds(2));
  const std::size_t mutedTo = recorder.count();
  mic->setMuted(false);
  vt.fastForwardBy(seconds(1));
  EXPECT_THAT(lines("microphone: "),
              ElementsAre("microphone: muted in the call, writing silence", "microphone: unmuted"));
  const auto frames = recorder.frames();
  ASSERT_GT(mutedTo, mutedFrom + 150);
  // A chunk in flight when the flag changes may still carry sound.
  for (std::size_t i = mutedFrom + 10; i < mutedTo; ++i) {
    EXPECT_TRUE(frames[i].zeros) << i;
  }
  EXPECT_FALSE(frames[mutedFrom - 5].zeros);
  EXPECT_FALSE(frames.back().zeros);
  // Muting writes zeros in place of the sound rather than leaving a gap, so there are no
  // silence-fill frames and no breaks.
  EXPECT_EQ(recorder.silenceFrames(), 0u);
  EXPECT_EQ(recorder.breaks(), 0u);
}

TEST_F(MicrophoneCaptureTest, StopDuringAStartRetiresTheLateEngineAndCallsNothing) {
  // A stop before any start changes nothing.
  mic->stop();  // before start: nothing
  engines->queueScript(hangingStart(gate));
  start();
  vt.fastForwardBy(seconds(2));
  // Stopping while the start hangs means its completion is never called; a repeated stop is
  // harmless.
  mic->stop();
  mic->stop();
  gate->release();
  vt.runUntilIdle();
  const dispatch::Time finished = vt.now();
  vt.fastForwardBy(seconds(10));
  EXPECT_THAT(outcomesSoFar(), IsEmpty());
  EXPECT_THAT(engines->journal(), Contains("engine 1 removeTap"));
  EXPECT_EQ(engines->engines().size(), 1u);
  // The late engine, now stale, is retired with its tap removed and released after the 2 s grace.
  EXPECT_EQ(engines->engines()[0].releasedAt, finished + 2'000'000'000);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_FALSE(writer->live());
}

// Each way a start can fail produces one described failure, and the retry after 0.25 s succeeds,
// so the caller sees Started. A slow input node does not fail the start; the line about it appears
// at 1500 ms but not at 999 ms.
TEST(MicrophoneStartFailures, EachFailureIsDescribedAndItsEngineRetired) {
  const AudioFormat mono{CommonFormat::float32, 48000, 1, false};
  struct Case {
    const char* label;
    EngineScript script;
    std::string failure;  // empty: the start succeeds
    std::vector<std::string> otherLines;
  };
  const Case cases[] = {
      {"no sample rate",
       script([](EngineScript& s) {
         s.format = AudioFormat{CommonFormat::float32, 0, 2, false};
       }),
       "invalid input format (sampleRate=0.0, channels=2)",
       {}},
      {"format changed during setup",
       script([&](EngineScript& s) {
         s.format = mono;
         // The format read later in setup no longer matches the first read, and the start fails
         // with the second format.
         s.formatAfterFirstRead = AudioFormat{CommonFormat::float32, 44100, 1, false};
       }),
       "invalid input format (sampleRate=44100.0, channels=1)",
       {}},
      {"platform exception",
       script([](EngineScript& s) {
         s.raises = {{EngineCall::installTap, PlatformException("NSInternalInconsistencyException",
                                                                "required condition is false")}};
       }),
       "required condition is false",
       {}},
      {"platform exception without a reason",
       script([](EngineScript& s) {
         s.raises = {{EngineCall::prepare, PlatformException("NSGenericException", std::nullopt)}};
       }),
       "NSGenericException",
       {}},
      {"refused start", failingStart(), "engine.start failed: busy", {}},
      {"slow input node",
       script([](EngineScript& s) {
         s.takes = {{EngineCall::inputNode, milliseconds(1500)}};
       }),
       "",
       {"opening the input node took 1500 ms"}},
      {"input node just under a second",
       script([](EngineScript& s) {
         s.takes = {{EngineCall::inputNode, milliseconds(999)}};
       }),
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MicRig rig;
    rig.engines->queueScript(c.script);
    rig.start();
    rig.vt.fastForwardBy(seconds(3));
    // An empty failure means no failure lines are expected.
    const std::vector<std::string> expected =
        c.failure.empty()
            ? std::vector<std::string>{}
            : std::vector<std::string>{"engine start failed (attempt 1): " + c.failure};
    EXPECT_EQ(rig.lines("engine start failed"), expected);
    EXPECT_EQ(rig.lines("opening the input node"), c.otherLines);
    EXPECT_THAT(rig.outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Started{})));
    if (!c.failure.empty()) {
      // The failed engine was retired and released, not kept alive.
      EXPECT_NE(rig.engines->engines()[0].releasedAt, 0u);  // the failed engine is let go
    }
  }
}

}  // namespace
