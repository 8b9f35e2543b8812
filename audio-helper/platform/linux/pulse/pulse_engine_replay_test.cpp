// The microphone engine's logic on a record stream that replays a real
// microphone stream's timing in virtual time (testing/fake_streams.h).
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/platform/linux/pulse/pulse_engine.h"
#include "audio-helper/platform/linux/pulse/testing/fake_streams.h"

namespace platform::linux_os::pulse {
namespace {

using namespace std::chrono_literals;

// A stop hands the tap what the source made up to the stop, the buffer
// being filled included.
// A mirror of a server with one microphone, "mic1", the default input.
std::shared_ptr<Mirror> withMicrophone(const std::shared_ptr<testing::FakeStreams>& fakes,
                                       dispatch::VirtualTime& time) {
  auto mirror = Mirror::replaying(fakes->opener());
  DeviceRecord mic;
  mic.facility = Facility::source;
  mic.index = 1;
  mic.name = "mic1";
  mic.rate = 48000;
  mic.channels = 1;
  for (const ServerEvent& e :
       std::initializer_list<ServerEvent>{mic, ServerRecord{"", "mic1"}, Synced{}})
    mirror->feed(e);
  time.runUntilIdle();
  return mirror;
}

TEST(PulseEngineReplayTest, TheStopHandsOverTheAudioUpToTheStop) {
  dispatch::VirtualTime time;
  auto fakes = testing::FakeStreams::make(
      "record_timing_100ms_microphone.txt",
      [](const RecordOptions&, std::uint64_t, std::uint64_t) { return 0.5f; });
  auto mirror = withMicrophone(fakes, time);

  auto engine = std::make_shared<PulseEngine>(mirror);
  std::mutex lock;
  std::uint64_t frames = 0, endNs = 0;
  engine->installTapOnBus(0, 4096, engine->outputFormatForBus(0),
                          [&](const AudioPCMBuffer& buffer, const AudioTime& when) {
                            std::lock_guard<std::mutex> guard(lock);
                            frames += buffer.frameLength();
                            endNs = when.hostTime + buffer.frameLength() * 1'000'000'000ull / 48000;
                          });
  const std::uint64_t startNs = time.now();
  PlatformError error;
  ASSERT_TRUE(engine->startAndReturnError(error)) << error.localizedDescription;
  time.fastForwardBy(3s);
  const std::uint64_t stopNs = time.now();
  engine->stop();
  time.runUntilIdle();

  std::lock_guard<std::mutex> guard(lock);
  // Within a frame of the stop (10 ms), all of it.
  EXPECT_NEAR(double(frames), double(stopNs - startNs) * 48000 / 1e9, 480);
  EXPECT_NEAR(double(endNs), double(stopNs), 10e6);
}

// On a real microphone stream's read instants, the buffers come in 4096
// frames, shorter only where the timeline restarts after them (their audio
// is delivered, not dropped), and consecutive ones sit 4096 frames apart,
// give or take the servo's rate estimate, well inside the pipeline's 2 ms:
// the stamps neither count the wait for the first audio as audio nor catch
// up with jumps.
TEST(PulseEngineReplayTest, BuffersOf4096FramesOnAContiguousTimeline) {
  dispatch::VirtualTime time;
  auto fakes = testing::FakeStreams::make(
      "record_timing_100ms_microphone.txt",
      [](const RecordOptions&, std::uint64_t, std::uint64_t) { return 0.5f; });
  auto mirror = withMicrophone(fakes, time);
  auto engine = std::make_shared<PulseEngine>(mirror);
  std::mutex lock;
  std::vector<std::uint64_t> times;
  std::vector<std::uint32_t> frames;
  engine->installTapOnBus(0, 4096, engine->outputFormatForBus(0),
                          [&](const AudioPCMBuffer& buffer, const AudioTime& when) {
                            std::lock_guard<std::mutex> guard(lock);
                            times.push_back(when.hostTimeValid ? when.hostTime : 0);
                            frames.push_back(buffer.frameLength());
                          });
  PlatformError error;
  ASSERT_TRUE(engine->startAndReturnError(error)) << error.localizedDescription;
  time.fastForwardBy(10s);
  engine->stop();
  time.runUntilIdle();

  std::lock_guard<std::mutex> guard(lock);
  const std::size_t n = times.size();
  ASSERT_GE(n, 100u);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_LE(frames[i], 4096u);
    if (frames[i] < 4096u && i + 1 < n) {
      const double end = double(times[i]) + frames[i] * 1e9 / 48000;
      EXPECT_GT(std::abs(double(times[i + 1]) - end), 2e6) << "buffer " << i;
    }
  }
  // The last buffer is the one the stop sent as it stood.
  for (std::size_t i = 1; i + 1 < n; ++i)
    EXPECT_NEAR(double(times[i] - times[i - 1]), 4096 * 1e9 / 48000, 2e6) << "buffer " << i;
}

// A start the server refuses fails with the server's reason.
TEST(PulseEngineReplayTest, ARefusedStartSaysWhyTheServerRefused) {
  dispatch::VirtualTime time;
  auto fakes = testing::FakeStreams::make(
      "record_timing_100ms_microphone.txt",
      [](const RecordOptions&, std::uint64_t, std::uint64_t) { return 0.0f; });
  auto mirror = withMicrophone(fakes, time);
  fakes->refuse("No such entity");
  auto engine = std::make_shared<PulseEngine>(mirror);
  PlatformError error;
  EXPECT_FALSE(engine->startAndReturnError(error));
  EXPECT_EQ(error.localizedDescription,
            "the sound server refused to record the default input: No such entity");
}

}  // namespace
}  // namespace platform::linux_os::pulse
