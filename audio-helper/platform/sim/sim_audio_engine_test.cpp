/*
 * Tests the simulated engine factory against a one-device machine. It runs at 48 kHz with one
 * input stream of two channels, where channel 0 carries the frame index modulo 100 and every other
 * channel -1. Delivery is driven by fast-forwarding virtual time. Scripted faults are exercised
 * from a second thread or queue while the main thread advances the clock. The tests also check
 * format and voice-processing knobs and configuration-change notices. A final test checks the
 * simulated capture authorization.
 */
#include "audio-helper/platform/sim/sim_audio_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio-helper/platform/notification_center.h"
#include "audio-helper/platform/sim/sim_capture_authorization.h"
#include "audio-helper/platform/sim/test_environment.h"

namespace {

using namespace platform;
using platform::sim::EngineCall;
using platform::sim::EngineScript;
using platform::sim::SimAudioEngineFactory;
using platform::sim::SimHal;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;

std::shared_ptr<SimHal> machine() {
  return SimHal::Builder()
      .device(40)
      .transport(kAudioDeviceTransportTypeBuiltIn)
      .rate(48000)
      .inputs({2})
      .signal([](std::uint64_t frame, std::uint32_t channel) {
        // For example frame 40961 on channel 0 gives 61.0.
        return channel == 0 ? static_cast<float>(frame % 100) : -1.0f;
      })
      .defaultInput(40)
      .build();
}

// A script changed by `edit`.
template <class Edit>
EngineScript script(Edit edit) {
  EngineScript s;
  edit(s);
  return s;
}

// Atomics because the tap block runs on the engine's tap queue while the test thread reads.
struct Tapped {
  std::atomic<int> buffers{0};
  std::atomic<std::uint64_t> lastHostTime{0};
  std::atomic<bool> lastValid{false};
  std::atomic<float> firstSample{0};
};

// Opens the node, installs a tap counting buffers and starts the engine.
bool startWithTap(AudioEngine& engine, Tapped& tapped, PlatformError& error) {
  AudioInputNode& node = engine.inputNode();
  const AudioFormat format = node.outputFormatForBus(0);
  node.installTapOnBus(0, 4096, format,
                       [&tapped](const AudioPCMBuffer& buffer, const AudioTime& t) {
                         // Reads frame 1 of channel 0, so the value is (first frame + 1) modulo
                         // 100.
                         tapped.firstSample = buffer.floatChannelData()[0][1];
                         tapped.lastHostTime = t.hostTime;
                         tapped.lastValid = t.hostTimeValid;
                         ++tapped.buffers;
                       });
  engine.prepare();
  return engine.startAndReturnError(error);
}

class SimAudioEngineTest : public ::testing::Test {
 protected:
  // First: built before, and destroyed after, everything below.
  platform::sim::TestEnvironment env;
  dispatch::VirtualTime& vt = env.time();
  InProcessNotificationCenter* center = &env.notificationCenter();
  // The factory is given its machine directly, so the engines do not depend on which HAL is
  // installed.
  std::shared_ptr<SimAudioEngineFactory> engines =
      std::make_shared<SimAudioEngineFactory>(machine());
};

TEST_F(SimAudioEngineTest, TheNodeReportsTheDefaultInputAndTheTapDeliversAtTheDeviceCadence) {
  auto engine = engines->makeEngine();
  Tapped tapped;
  PlatformError error;
  EXPECT_EQ(engine->inputNode().outputFormatForBus(0),
            (AudioFormat{CommonFormat::float32, 48000, 2, false}));
  ASSERT_TRUE(startWithTap(*engine, tapped, error));
  // One second holds 11.7 periods of 85.33 ms, so 11 buffers fall due.
  vt.fastForwardBy(seconds(1));
  // 4096 frames at 48 kHz: one buffer every 85.3 ms.
  EXPECT_EQ(tapped.buffers.load(), 11);
  EXPECT_TRUE(tapped.lastValid.load());
  // The eleventh buffer's first frame: ten periods after the start.
  EXPECT_EQ(tapped.lastHostTime.load(), dispatch::kVirtualEpoch + 10 * 85'333'333);
  EXPECT_EQ(tapped.firstSample.load(), 61.0f);  // frame 10 * 4096 + 1, channel 0, modulo 100

  engines->stopDelivering();
  vt.fastForwardBy(seconds(1));
  // While stalled, the timer keeps ticking but no block runs, so the count stays at 11.
  EXPECT_EQ(tapped.buffers.load(), 11);
  engines->setHostTimeValid(false);
  engines->resumeDelivering();
  vt.fastForwardBy(milliseconds(100));
  // One more buffer falls due within 100 ms of resuming, and it carries an invalid host time.
  EXPECT_EQ(tapped.buffers.load(), 12);
  EXPECT_FALSE(tapped.lastValid.load());

  engine->inputNode().removeTapOnBus(0);
  engine->stop();
  // Removing the tap drops the count even though the engine is still alive.
  EXPECT_EQ(engines->liveTaps(), 0u);
  engine.reset();
  vt.runUntilIdle();
  const auto records = engines->engines();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].startedAt, 0u);
  EXPECT_NE(records[0].stoppedAt, 0u);
  EXPECT_EQ(records[0].releasedAt, vt.now());
  // 11 buffers before the stall plus 1 after it.
  EXPECT_EQ(records[0].buffersDelivered, 12u);
  EXPECT_EQ(engines->liveEngines(), 0u);
}

// Woken every 200 ms, the tap gets its first 85.3 ms buffer on time and
// the others two or three at a time, each with the host time it would have
// had alone.
TEST_F(SimAudioEngineTest, AWakeIntervalDeliversTheBuffersThatFellDueTogether) {
  // Set before the engine starts, because the interval is read when delivery begins.
  engines->setWakeInterval(milliseconds(200));
  auto engine = engines->makeEngine();
  Tapped tapped;
  PlatformError error;
  ASSERT_EQ(vt.now() % 200'000'000, 0u);  // the wakes come at whole 200 ms from here
  ASSERT_TRUE(startWithTap(*engine, tapped, error));
  vt.fastForwardBy(milliseconds(85));
  EXPECT_EQ(tapped.buffers.load(), 0);
  vt.fastForwardBy(milliseconds(1));
  EXPECT_EQ(tapped.buffers.load(), 1);  // the first buffer is on time
  vt.fastForwardBy(milliseconds(113));
  EXPECT_EQ(tapped.buffers.load(), 1);
  vt.fastForwardBy(milliseconds(1));
  // At the 200 ms wake the buffer that fell due at 170.7 ms arrives, still stamped with one period
  // for its first frame.
  EXPECT_EQ(tapped.buffers.load(), 2);
  EXPECT_EQ(tapped.lastHostTime.load(), dispatch::kVirtualEpoch + 85'333'333);
  vt.fastForwardBy(milliseconds(800));
  // By one second 11 buffers have fallen due (11 × 85.33 ms = 938.7 ms), so the batched wakes end
  // where a wake per buffer would.
  EXPECT_EQ(tapped.buffers.load(), 11);
  EXPECT_EQ(tapped.lastHostTime.load(), dispatch::kVirtualEpoch + 10 * 85'333'333);
  EXPECT_EQ(tapped.firstSample.load(), 61.0f);
}

TEST_F(SimAudioEngineTest, ScriptedStartsFailRaiseHangOrTakeTime) {
  struct Case {
    const char* label;
    EngineScript script;
    bool started;
    bool raised;
    dispatch::Duration took;
  };
  const PlatformError busy{"sim", -10868, "device busy", {}};
  const Case cases[] = {
      {"succeeds", EngineScript(), true, false, {}},
      {"fails", script([&](EngineScript& s) { s.startError = busy; }), false, false, {}},
      {"raises",
       script([](EngineScript& s) {
         // The first `inputNode` call throws, so no format read, tap or start follows.
         s.raises = {{EngineCall::inputNode, PlatformException("E", "no node")}};
       }),
       false,
       true,
       {}},
      {"takes 1.5 s", script([](EngineScript& s) {
         s.takes = {{EngineCall::inputNode, milliseconds(1500)}};
       }),
       true, false, milliseconds(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    engines->queueScript(c.script);
    auto engine = engines->makeEngine();
    const dispatch::Time before = vt.now();
    std::atomic<bool> done{false};
    bool started = false;
    bool raised = false;
    PlatformError error;
    Tapped tapped;
    std::thread caller([&] {
      try {
        started = startWithTap(*engine, tapped, error);
      } catch (const PlatformException& e) {
        raised = true;
        EXPECT_EQ(e.reason(), "no node");
      }
      done = true;
    });
    while (!done) vt.fastForwardBy(milliseconds(100));
    caller.join();
    // Stopping is harmless for engines that never started, since `stoppedAt` is set only after a
    // start.
    engine->stop();
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(raised, c.raised);
    if (!c.started && !c.raised) {
      EXPECT_EQ(error, busy);
    }
    if (c.took.count() > 0) {
      EXPECT_GE(vt.now() - before, static_cast<dispatch::Time>(c.took.count()));
    }
  }
}

TEST_F(SimAudioEngineTest, AHangingStartReturnsOnlyOnceTheGateOpens) {
  auto gate = std::make_shared<dispatch::Latch>();
  engines->queueScript(script([&](EngineScript& s) { s.hangs = {{EngineCall::start, gate}}; }));
  auto engine = engines->makeEngine();
  auto queue = dispatch::makeSerialQueue("test.start");
  std::atomic<bool> done{false};
  Tapped tapped;
  queue->async([&] {
    PlatformError error;
    EXPECT_TRUE(startWithTap(*engine, tapped, error));
    done = true;
  });
  vt.fastForwardBy(seconds(60));  // the hung start counts as idle
  EXPECT_FALSE(done.load());
  gate->release();
  vt.runUntilIdle();
  EXPECT_TRUE(done.load());
  engine->stop();
}

TEST_F(SimAudioEngineTest, FormatKnobsAndVoiceProcessing) {
  const AudioFormat mono{CommonFormat::float32, 16000, 1, false};
  const PlatformError refused{"sim", 1, "no voice processing", {}};
  engines->queueScript(script([&](EngineScript& s) {
    s.formatAfterFirstRead = mono;
    s.voiceProcessingError = refused;
  }));
  engines->queueScript(script([&](EngineScript& s) { s.formatWithVoiceProcessing = mono; }));
  auto first = engines->makeEngine();
  AudioInputNode& node = first->inputNode();
  EXPECT_EQ(node.outputFormatForBus(0).sampleRate, 48000);
  // `inputNode` opened the device without a format read, so this is the second read and reports
  // the after-first-read format.
  EXPECT_EQ(node.outputFormatForBus(0), mono);
  PlatformError error;
  EXPECT_FALSE(node.setVoiceProcessingEnabled(true, error));
  EXPECT_EQ(error, refused);

  auto second = engines->makeEngine();
  EXPECT_TRUE(second->inputNode().setVoiceProcessingEnabled(true, error));
  EXPECT_EQ(second->inputNode().outputFormatForBus(0), mono);
  // Index 1 holds the second engine made.
  EXPECT_TRUE(engines->engines()[1].voiceProcessing);
}

TEST_F(SimAudioEngineTest, AConfigurationChangeStopsDeliveryAndReachesTheEnginesObservers) {
  auto engine = engines->makeEngine();
  Tapped tapped;
  PlatformError error;
  ASSERT_TRUE(startWithTap(*engine, tapped, error));
  int mine = 0;
  int everyone = 0;
  // One observer watches this engine, one watches any object, and one watches an unrelated object
  // that must never be notified.
  center->addObserver(kAudioEngineConfigurationChangeNotification, engine.get(), [&] { ++mine; });
  center->addObserver(kAudioEngineConfigurationChangeNotification, nullptr, [&] { ++everyone; });
  center->addObserver(kAudioEngineConfigurationChangeNotification, &tapped, [&] { ADD_FAILURE(); });
  // Engine 1 is the first engine this factory made.
  engines->postConfigurationChange(1);
  EXPECT_EQ(mine, 1);
  EXPECT_EQ(everyone, 1);
  const int before = tapped.buffers;
  vt.fastForwardBy(seconds(1));
  // The change halted the engine, so no buffer arrives afterwards.
  EXPECT_EQ(tapped.buffers.load(), before);
  EXPECT_THAT(engines->journal(), Contains("engine 1 configuration change"));
}

TEST(SimCaptureAuthorization, RequestsAreAnsweredYesNoOrNeverAfterTheirDelay) {
  using platform::sim::SimCaptureAuthorization;
  platform::sim::TestEnvironment env;
  dispatch::VirtualTime& vt = env.time();
  struct Case {
    const char* label;
    SimCaptureAuthorization::Answer answer;
    int answers;
    bool granted;
    AuthorizationStatus after;
  };
  const Case cases[] = {
      {"yes", SimCaptureAuthorization::Answer::yes, 1, true, AuthorizationStatus::authorized},
      {"no", SimCaptureAuthorization::Answer::no, 1, false, AuthorizationStatus::denied},
      {"never", SimCaptureAuthorization::Answer::never, 0, false,
       AuthorizationStatus::notDetermined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto authorization = std::make_shared<SimCaptureAuthorization>();
    authorization->setStatus(AuthorizationStatus::notDetermined);
    authorization->answerRequests(c.answer, seconds(3));
    std::atomic<int> answers{0};
    std::atomic<bool> granted{false};
    authorization->requestAccessForAudio([&](bool yes) {
      granted = yes;
      ++answers;
    });
    // One millisecond before the 3 s delay, no answer has arrived yet.
    vt.fastForwardBy(milliseconds(2999));
    EXPECT_EQ(answers.load(), 0);
    vt.fastForwardBy(seconds(60));
    EXPECT_EQ(answers.load(), c.answers);
    EXPECT_EQ(granted.load(), c.granted);
    // Answering "never" leaves the status undetermined and the callback uncalled.
    EXPECT_EQ(authorization->authorizationStatusForAudio(), c.after);
    EXPECT_EQ(authorization->requests(), 1u);
  }
}

}  // namespace
