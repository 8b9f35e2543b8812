/*
 * Integration tests that run a PulseEngine against a private sound server reached through a live
 * Mirror. SetUp starts the server check, installs an in-process notification center, connects the
 * mirror and counts each configuration change posted for the engine. Every tap block folds its
 * buffers into a shared `Seen`, recording channel 0's RMS, host time and frame count. The tests
 * then wait on predicates over that record. Audio comes from tones piped into the server's feeds,
 * so whether a buffer is loud tells which source the engine is recording.
 */
#include "audio-helper/platform/linux/pulse/pulse_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "audio-helper/platform/linux/pulse/testing/gathered.h"
#include "audio-helper/platform/linux/pulse/testing/private_server.h"
#include "audio-helper/platform/notification_center.h"

namespace platform::linux_os::pulse {
namespace {

using namespace std::chrono_literals;
// Upper bound for the mirror to connect, both at setup and after the server restarts.
constexpr auto kPatience = 10s;

// What a tap received.
struct Seen {
  std::vector<double> rms;
  std::vector<std::uint64_t> times;
  std::vector<std::uint32_t> frames;
  int notices = 0;  // configuration changes posted

  // Measures only channel 0. A sine of amplitude 0.5 gives an RMS near 0.35 (0.5/√2), well above
  // the 0.1 the tests call heard, while a silent source stays near 0.
  void add(const AudioPCMBuffer& buffer, const AudioTime& when) {
    double sum = 0;
    float* const* data = buffer.floatChannelData();
    for (std::uint32_t f = 0; f < buffer.frameLength(); ++f) sum += data[0][f] * data[0][f];
    rms.push_back(std::sqrt(sum / buffer.frameLength()));
    // A buffer without a valid host time is recorded as 0, which would fail the rising-timeline
    // check.
    times.push_back(when.hostTimeValid ? when.hostTime : 0);
    frames.push_back(buffer.frameLength());
  }
};
using Received = testing::Gathered<Seen>;

class PulseEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    // Installed before the engine exists, so the engine's posts reach `center_` rather than
    // another center.
    installNotificationCenter(center_);
    mirror_ = Mirror::start();
    ASSERT_TRUE(mirror_ && mirror_->waitUntilConnected(kPatience));
    engine_ = std::make_shared<PulseEngine>(mirror_);
    token_ = center_->addObserver(kAudioEngineConfigurationChangeNotification, engine_.get(),
                                  [this] { received_.update([](Seen& s) { ++s.notices; }); });
  }
  // Stops the engine before dropping the observer, so a configuration change posted during the
  // stop is still counted into `received_`, which outlives this call.
  void TearDown() override {
    if (engine_) engine_->stop();
    center_->removeObserver(token_);
  }
  // Plays a loud tone into a microphone's feed until the server stops (the
  // player ends with its connection).
  void playInto(const std::string& feed) {
    // The trailing `&` backgrounds the pipeline, so status 0 only means the shell started it. The
    // tone is stereo float32 at 48 kHz for 60 s, or until the server goes.
    ASSERT_EQ(server_.run("sh -c 'sox -n -t raw -r 48000 -c 2 -e float -b 32 - synth 60 sine "
                          "440 vol 0.5 2>/dev/null | pacat --raw --device=" +
                          feed + " --format=float32le --rate=48000 --channels=2' &"),
              0);
  }
  // The tap is installed before the start, because start takes its format and frame count from the
  // installed tap.
  void startTap() {
    const AudioFormat format = engine_->outputFormatForBus(0);
    engine_->installTapOnBus(0, 4096, format, [this](const AudioPCMBuffer& b, const AudioTime& t) {
      received_.update([&](Seen& s) { s.add(b, t); });
    });
    PlatformError error;
    ASSERT_TRUE(engine_->startAndReturnError(error)) << error.localizedDescription;
  }

  testing::PrivateServer server_;
  std::shared_ptr<InProcessNotificationCenter> center_ =
      std::make_shared<InProcessNotificationCenter>();
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<PulseEngine> engine_;
  NotificationCenter::ObserverToken token_ = 0;
  Received received_;
};

TEST_F(PulseEngineTest, TheDefaultInputArrivesIn4096FrameBuffersOnARisingTimeline) {
  const AudioFormat format = engine_->outputFormatForBus(0);
  EXPECT_EQ(format.commonFormat, CommonFormat::float32);
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channelCount, 2u);
  playInto("mic1_feed");
  startTap();
  // Fifty buffers of 4096 frames at 48 kHz is about 4.3 s of audio.
  ASSERT_TRUE(received_.waitFor([](Seen& r) { return r.rms.size() >= 50; }));
  engine_->stop();
  const Seen seen = received_.get();
  const std::size_t n = seen.times.size();
  // The buffers' sizes and spacing on the server's timing are the replayed
  // test's (pulse_engine_replay_test): here the timeline only runs forward.
  for (std::size_t i = 0; i < n; ++i) EXPECT_LE(seen.frames[i], 4096u) << "buffer " << i;
  for (std::size_t i = 1; i < n; ++i) EXPECT_GT(seen.times[i], seen.times[i - 1]) << "buffer " << i;
  // The last buffer may be the partial one the stop flushed; it still carries the tone.
  EXPECT_GT(seen.rms.back(), 0.1) << "the tone played into mic1 is heard";
}

// The tone goes into mic2's feed while mic1 is the default, so buffers stay quiet until the engine
// records mic2. The stream was opened without a device name, so the server moves it and the engine
// stops and posts.
TEST_F(PulseEngineTest, MovingTheDefaultInputStopsTheEngineAndPostsAConfigurationChange) {
  playInto("mic2_feed");
  startTap();
  ASSERT_TRUE(received_.waitFor([](Seen& r) { return r.rms.size() >= 3; }));
  EXPECT_LT(received_.get().rms.back(), 0.01) << "mic1 hears nothing";
  ASSERT_EQ(server_.run("pactl set-default-source mic2"), 0);
  ASSERT_TRUE(received_.waitFor([](Seen& r) { return r.notices == 1; }));
  // The engine restarted by its owner records the new default.
  startTap();
  ASSERT_TRUE(received_.waitFor([](Seen& r) { return r.rms.back() > 0.1; }));
}

// Disabling always succeeds and leaves `none` untouched; enabling fails with this engine's error
// domain.
TEST_F(PulseEngineTest, VoiceProcessingIsRefusedWithAReason) {
  PlatformError error;
  EXPECT_FALSE(engine_->setVoiceProcessingEnabled(true, error));
  EXPECT_EQ(error.domain, PulseEngine::kErrorDomain);
  EXPECT_NE(error.localizedDescription.find("voice processing"), std::string::npos);
  PlatformError none;
  EXPECT_TRUE(engine_->setVoiceProcessingEnabled(false, none));
}

TEST_F(PulseEngineTest, NoBufferArrivesAfterStopReturns) {
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  const AudioFormat format = engine_->outputFormatForBus(0);
  // With 256-frame buffers, deliveries come often, so a buffer after `stop` returns would be
  // likely to show up. `stopped` is set only after `stop` returns, so any call counted in `late`
  // came after it.
  engine_->installTapOnBus(0, 256, format, [&](const AudioPCMBuffer& b, const AudioTime& t) {
    if (stopped) ++late;
    received_.update([&](Seen& s) { s.add(b, t); });
  });
  PlatformError error;
  ASSERT_TRUE(engine_->startAndReturnError(error));
  ASSERT_TRUE(received_.waitFor([](Seen& r) { return r.rms.size() >= 5; }));
  engine_->stop();
  stopped = true;
  // A second engine's buffers prove the server kept delivering meanwhile.
  auto other = std::make_shared<PulseEngine>(mirror_);
  Received more;
  other->installTapOnBus(0, 256, format, [&](const AudioPCMBuffer& b, const AudioTime& t) {
    more.update([&](Seen& s) { s.add(b, t); });
  });
  ASSERT_TRUE(other->startAndReturnError(error));
  ASSERT_TRUE(more.waitFor([](Seen& r) { return r.rms.size() >= 20; }));
  other->stop();
  EXPECT_EQ(late, 0);
}

TEST_F(PulseEngineTest, ALostServerIsAConfigurationChangeAndStartFailsUntilItIsBack) {
  startTap();
  ASSERT_TRUE(received_.waitFor([](Seen& r) { return r.rms.size() >= 2; }));
  // Losing the server fails the running stream, which the engine reports as a configuration
  // change. A start then fails until the mirror reconnects.
  server_.stop();
  ASSERT_TRUE(received_.waitFor([](Seen& r) { return r.notices == 1; }));
  PlatformError error;
  EXPECT_FALSE(engine_->startAndReturnError(error));
  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(mirror_->waitUntilConnected(kPatience));
  startTap();
}

}  // namespace
}  // namespace platform::linux_os::pulse
