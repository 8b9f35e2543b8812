/*
 * Runs a MicrophoneCapture on virtual time against a simulated machine. The tests script engine
 * start failures and hangs. They check the start outcomes and their times, diagnostic lines, JSON
 * events, engine creation and release times, and the recorded frames. The fixture installs the sim
 * services as platform globals. It wires the output chain: the writer feeds a frame sink whose
 * writes are parsed by a FrameRecorder.
 */
#include "audio-helper/microphone/microphone_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "audio-helper/microphone/microphone_test_support.h"
#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/notification_center.h"

namespace {

using namespace platform;
using namespace microphone_test;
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

using Outcome = MicrophoneCapture::StartOutcome;

template <class Edit>
EngineScript script(Edit edit) {
  EngineScript s;
  edit(s);
  return s;
}

EngineScript failingStart() {
  // The "busy" message appears in the diagnostic lines as "engine.start failed: busy".
  return script([](EngineScript& s) { s.startError = PlatformError{"sim", -10868, "busy", {}}; });
}

EngineScript hangingStart(std::shared_ptr<dispatch::Latch> gate) {
  // The engine's start blocks until the shared gate opens. The reference capture is safe because
  // script runs the lambda at once.
  return script([&](EngineScript& s) { s.hangs = {{EngineCall::start, std::move(gate)}}; });
}

// Seconds since the virtual clock started.
double secondsAt(dispatch::Time t) {
  // Virtual times are in nanoseconds, e.g. 250'000'000 past the epoch gives 0.25.
  return static_cast<double>(t - dispatch::kVirtualEpoch) / 1e9;
}

class MicrophoneCaptureTest : public ::testing::Test {
 protected:
  MicrophoneCaptureTest() {
    installHal(hal);
    installAudioEngineFactory(engines);
    installCaptureAuthorization(authorization);
    installNotificationCenter(center);
    installAudioConverterFactory(std::make_shared<linux_os::SoxrAudioConverterFactory>());
  }

  // The order matters. Stopping and opening the gate lets hanging sim starts return. The 3 s
  // fast-forward lets delayed engine releases (2 s after retirement) run. Only after the capture
  // is dropped and the queues drained are the globals cleared for the next test.
  ~MicrophoneCaptureTest() override {
    if (mic) mic->stop();
    gate->release();
    vt.fastForwardBy(seconds(3));
    mic.reset();
    vt.runUntilIdle();
    installHal(nullptr);
    installAudioEngineFactory(nullptr);
    installCaptureAuthorization(nullptr);
    installNotificationCenter(nullptr);
    installAudioConverterFactory(nullptr);
  }

  void start(bool permissionJustGranted = false) {
    // The completion may run on another queue, so each outcome and its virtual time are recorded
    // under the lock. runUntilIdle then lets the immediate work finish.
    mic->start(permissionJustGranted, [this](Outcome outcome) {
      std::lock_guard<std::mutex> guard(lock);
      outcomes.push_back(outcome);
      outcomeTimes.push_back(secondsAt(dispatch::now()));
    });
    vt.runUntilIdle();
  }

  std::vector<Outcome> outcomesSoFar() {
    std::lock_guard<std::mutex> guard(lock);
    return outcomes;
  }
  std::vector<double> outcomeTimesSoFar() {
    std::lock_guard<std::mutex> guard(lock);
    return outcomeTimes;
  }

  // Every diagnostic line so far, without "# ".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Each line is written with a "# " prefix, which substr(2) strips.
    for (const std::string& line : diagFd.lines()) out.push_back(line.substr(2));
    return out;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      // An rfind at position 0 is a starts-with test.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> events() const { return eventsFd.lines(); }

  std::vector<double> engineCreationTimes() const {
    std::vector<double> out;
    for (const auto& record : engines->engines()) out.push_back(secondsAt(record.createdAt));
    return out;
  }

  dispatch::VirtualTime vt;
  // Fields initialize in declaration order, so each object here is built from ones declared above
  // it. The writer takes 480-frame blocks at 48 kHz (10 ms), and the sink's fd -1 routes every
  // write to the recorder.
  std::shared_ptr<SimHal> hal = machine().build();
  std::shared_ptr<SimAudioEngineFactory> engines = std::make_shared<SimAudioEngineFactory>(hal);
  std::shared_ptr<SimCaptureAuthorization> authorization =
      std::make_shared<SimCaptureAuthorization>();
  std::shared_ptr<InProcessNotificationCenter> center =
      std::make_shared<InProcessNotificationCenter>();
  // Shared by every hanging script; opened before teardown.
  std::shared_ptr<dispatch::Latch> gate = std::make_shared<dispatch::Latch>();

  testing_support::CapturedFd diagFd;
  testing_support::CapturedFd eventsFd;
  FrameRecorder recorder;
  std::shared_ptr<DiagnosticChannel> diag = std::make_shared<DiagnosticChannel>(diagFd.fd());
  std::shared_ptr<Emitter> emitter =
      std::make_shared<Emitter>(std::make_shared<EventChannel>(eventsFd.fd()), diag);
  std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>(-1, recorder.calls());
  std::shared_ptr<TrackWriter> writer =
      std::make_shared<TrackWriter>(Track::mic, 48000, 480, sink, diag);
  std::shared_ptr<DeviceWatch> deviceWatch = std::make_shared<DeviceWatch>(diag);
  dispatch::QueuePtr outputQueue = dispatch::makeSerialQueue("audio-helper.output");
  std::shared_ptr<MicrophoneCapture> mic = std::make_shared<MicrophoneCapture>(
      writer, emitter, deviceWatch, 48000, MonotonicClock::nowNs(), outputQueue);

  std::mutex lock;
  std::vector<Outcome> outcomes;
  std::vector<double> outcomeTimes;
};

const std::string kRecovered =
    R"({"ev":"source-recovered","message":"микрофон снова пишет","track":"mic"})";

TEST_F(MicrophoneCaptureTest, AStartThatSucceedsReportsStartedAndWritesTheTrack) {
  start();
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Started{})));
  EXPECT_THAT(lines("microphone segment started"),
              ElementsAre("microphone segment started: inputRate=48000.0 inputChannels=2 "
                          "transport=BuiltIn builtIn=true voiceProcessing=true"));
  EXPECT_EQ(mic->deviceName(), "MacBook Pro Microphone");
  EXPECT_TRUE(writer->live());
  // Two seconds of 10 ms frames is 200, and the expectation allows 20 for converter hold-back.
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

TEST_F(MicrophoneCaptureTest, FailedStartsAreRetriedAfterGrowingDelaysThenLeftToTheWatchdog) {
  for (int i = 0; i < 5; ++i) engines->queueScript(failingStart());
  start();
  vt.fastForwardBy(seconds(4));
  // The gaps are 0.25, 0.5, 1 and 2 s: each retry waits twice as long as the one before.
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
  EXPECT_THAT(events(), ElementsAre(R"({"ev":"source-unavailable","message":"не удалось поднять )"
                                    R"(микрофон: engine.start failed: busy","track":"mic"})"));
  EXPECT_FALSE(writer->live());

  // The caller hears at the deferral time, and the watchdog measures from
  // the exhaustion: the first tick 5 s after it starts a sixth engine.
  vt.fastForwardBy(seconds(6));
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Deferred{})));
  // After 4 + 6 = 10 virtual seconds, the only outcome is Deferred, reported at 8 s, and the
  // watchdog's engine appears at 9 s.
  EXPECT_THAT(outcomeTimesSoFar(), ElementsAre(8.0));
  EXPECT_THAT(engineCreationTimes(), ElementsAre(0.0, 0.25, 0.75, 1.75, 3.75, 9.0));
  EXPECT_THAT(lines("microphone: forced"),
              Contains("microphone: forced engine rotation (no audio buffers for 5s (watchdog))"));
  EXPECT_TRUE(writer->live());
  EXPECT_THAT(events(), Contains(kRecovered));
}

TEST_F(MicrophoneCaptureTest, ARetryThatSucceedsCompletesTheStartWithStarted) {
  engines->queueScript(failingStart());
  start();
  vt.fastForwardBy(seconds(1));
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Started{})));
  // Started arrives at 0.25 s, the successful retry, not at the failed first attempt.
  EXPECT_THAT(outcomeTimesSoFar(), ElementsAre(0.25));
  vt.fastForwardBy(seconds(10));
  EXPECT_EQ(outcomesSoFar().size(), 1u);
  EXPECT_TRUE(writer->live());
}

TEST_F(MicrophoneCaptureTest, WithNoInputDeviceTheStartIsDeferredAndAReturningDeviceIsTaken) {
  // With device 0 as default, the input format reads as rate 0 and 0 channels.
  hal->setDefaultInputDevice(0);
  start();
  EXPECT_THAT(lines("engine start failed"),
              ElementsAre("engine start failed (attempt 1): invalid input format (sampleRate=0.0, "
                          "channels=0)"));
  vt.fastForwardBy(seconds(8));
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Deferred{})));
  // Only one engine in 8 s: this failure is not followed by the timed retries.
  EXPECT_EQ(engines->engines().size(), 1u);

  hal->setDefaultInputDevice(kUsbMic);
  // The USB microphone (44.1 kHz, mono) is picked up within a second as a reconnect.
  vt.fastForwardBy(seconds(1));
  EXPECT_THAT(
      events(),
      Contains(R"({"device":"USB Mic","ev":"device-changed","reason":"reconnect","track":"mic"})"));
  EXPECT_THAT(lines("microphone segment started"),
              ElementsAre("microphone segment started: inputRate=44100.0 inputChannels=1 "
                          "transport=USB builtIn=false voiceProcessing=false"));
  EXPECT_TRUE(writer->live());
}

TEST_F(MicrophoneCaptureTest, AWedgedFirstStartIsDeferredAndTheNextAttemptGetsAFreshQueue) {
  engines->queueScript(hangingStart(gate));
  start(/*permissionJustGranted=*/false);
  vt.fastForwardBy(seconds(8));
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Deferred{})));
  EXPECT_THAT(lines("engine start did not finish in time"),
              ElementsAre("engine start did not finish in time; capture continues, microphone will "
                          "join later (audioDevices 3, aggregates 0, generation 0)"));
  // The watchdog measures from the deferral: its rotation begins an attempt
  // while the first still hangs, on a fresh queue.
  vt.fastForwardBy(seconds(6));
  EXPECT_THAT(lines("engine start wedged"),
              ElementsAre("engine start wedged in CoreAudio; switching to a fresh start queue "
                          "(generation 1)"));
  // The second engine comes from the rotation while the first start still blocks on the gate.
  EXPECT_EQ(engines->engines().size(), 2u);
  EXPECT_TRUE(writer->live());

  // The late engine finishes: retired with its tap removed, released 2 s on.
  gate->release();
  vt.runUntilIdle();
  const dispatch::Time finished = vt.now();
  EXPECT_THAT(engines->journal(), Contains("engine 1 removeTap"));
  vt.fastForwardBy(seconds(3));
  // The late engine is released exactly 2 s (2e9 ns) after its start finished, leaving one live
  // engine and one tap.
  EXPECT_EQ(engines->engines()[0].releasedAt, finished + 2'000'000'000);
  EXPECT_EQ(engines->liveEngines(), 1u);
  EXPECT_EQ(engines->liveTaps(), 1u);
}

TEST_F(MicrophoneCaptureTest, ALaterAttemptThatHangsIsAbandonedAndReplacedOnAFreshQueue) {
  start();
  engines->queueScript(hangingStart(gate));
  // The configuration change forces a new engine, which takes the hanging script.
  engines->postConfigurationChange(1);
  vt.fastForwardBy(seconds(7));
  EXPECT_EQ(engines->engines().size(), 2u);
  EXPECT_FALSE(writer->live());
  // Abandoned at 8 s, rotated by the watchdog 5 s later onto queue 1.
  vt.fastForwardBy(seconds(7));
  EXPECT_THAT(lines("engine start wedged"), ElementsAre(testing::HasSubstr("(generation 1)")));
  EXPECT_EQ(engines->engines().size(), 3u);
  EXPECT_TRUE(writer->live());
  // The configuration-change engine's hang adds no outcome; there is still one.
  EXPECT_EQ(outcomesSoFar().size(), 1u);
}

TEST_F(MicrophoneCaptureTest, WhenEveryAttemptHangsTheMicrophoneIsGivenUp) {
  engines->setDefaultScript(hangingStart(gate));
  start();
  vt.fastForwardBy(seconds(200));
  const std::string message = "микрофон не отдал ни одного буфера за 6 попыток подряд";
  EXPECT_THAT(lines("microphone: giving up"),
              ElementsAre("microphone: giving up for this recording — " + message));
  EXPECT_THAT(events(), ElementsAre(R"({"ev":"source-unavailable","message":")" + message +
                                    R"(","track":"mic"})"));
  // Seven engines: the first, plus six watchdog rotations that all hang before the capture gives
  // up.
  EXPECT_EQ(engines->engines().size(), 7u);  // the first and six rotations
  EXPECT_THAT(outcomesSoFar(), ElementsAre(Outcome(MicrophoneCapture::Deferred{})));
}

TEST_F(MicrophoneCaptureTest, StopKeepsBuffersAlreadyQueuedForWriting) {
  start();
  vt.fastForwardBy(seconds(1));
  // Hold the output queue while the engine delivers three more buffers.
  auto held = std::make_shared<dispatch::Latch>();
  // The latch task blocks the serial output queue, so delivered buffers wait behind it.
  outputQueue->async([held] { held->wait(); });
  vt.fastForwardBy(milliseconds(260));
  // 260 ms covers three 4096-frame buffers at 48 kHz (about 85 ms each). 3 × 4096 = 12288 frames,
  // about 25.6 frames of 480, so at least 24 must still arrive after stop.
  const std::size_t before = recorder.count();
  mic->stop();
  held->release();
  vt.runUntilIdle();
  // 3 x 4096 frames: about 25 frames of 10 ms.
  EXPECT_GE(recorder.count(), before + 24);
}

TEST_F(MicrophoneCaptureTest, BuffersWithoutAValidHostTimeArePlacedWhereTheyArrived) {
  engines->setHostTimeValid(false);
  start();
  vt.fastForwardBy(seconds(2));
  const auto frames = recorder.frames();
  // Two seconds would give 200 frames of 10 ms; 150 leaves room for startup. No frame may be
  // silence fill.
  ASSERT_GE(frames.size(), 150u);
  EXPECT_EQ(
      std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.silenceFill; }), 0);
  // The arrival time is the end of a buffer: the last frame lies within one
  // buffer of the present.
  EXPECT_GE(frames.back().ptsNs, 1'800'000'000u);
  // The upper bound, 2.1 s, lies 100 ms past the present: a small margin over one 85 ms buffer.
  EXPECT_LE(frames.back().ptsNs, 2'100'000'000u);
}

}  // namespace
