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

// A microphone engine on a replayed microphone whose every sample is 0.5,
// and the buffers its tap received: their lengths and the host times of
// their first frames.
struct TappedMicrophone {
  dispatch::VirtualTime time;
  std::shared_ptr<testing::FakeStreams> fakes = testing::FakeStreams::make(
      "record_timing_50ms_microphone.txt",
      [](const RecordOptions&, std::uint64_t, std::uint64_t) { return 0.5f; });
  std::shared_ptr<Mirror> mirror = withMicrophone(fakes, time);
  std::shared_ptr<PulseEngine> engine = std::make_shared<PulseEngine>(mirror);
  std::mutex lock;
  std::vector<std::uint32_t> frames;
  std::vector<std::uint64_t> times;
  std::uint64_t lateNs = 0;  // the longest a buffer took from its last frame to the tap

  TappedMicrophone() {
    engine->installTapOnBus(0, 4096, engine->outputFormatForBus(0),
                            [this](const AudioPCMBuffer& buffer, const AudioTime& when) {
                              std::lock_guard<std::mutex> guard(lock);
                              frames.push_back(buffer.frameLength());
                              times.push_back(when.hostTimeValid ? when.hostTime : 0);
                              const std::uint64_t endNs =
                                  when.hostTime + buffer.frameLength() * 1'000'000'000ull / 48000;
                              if (dispatch::now() > endNs)
                                lateNs = std::max(lateNs, dispatch::now() - endNs);
                            });
  }
};

// A stop hands the tap what the source made up to the stop, the buffer
// being filled included.
TEST(PulseEngineReplayTest, TheStopHandsOverTheAudioUpToTheStop) {
  TappedMicrophone mic;
  const std::uint64_t startNs = mic.time.now();
  PlatformError error;
  ASSERT_TRUE(mic.engine->startAndReturnError(error)) << error.localizedDescription;
  mic.time.fastForwardBy(3s);
  const std::uint64_t stopNs = mic.time.now();
  mic.engine->stop();
  mic.time.runUntilIdle();

  std::lock_guard<std::mutex> guard(mic.lock);
  ASSERT_FALSE(mic.frames.empty());
  std::uint64_t frames = 0;
  for (std::uint32_t n : mic.frames) frames += n;
  const std::uint64_t endNs = mic.times.back() + mic.frames.back() * 1'000'000'000ull / 48000;
  // Within a frame of the stop (10 ms), all of it.
  EXPECT_NEAR(double(frames), double(stopNs - startNs) * 48000 / 1e9, 480);
  EXPECT_NEAR(double(endNs), double(stopNs), 10e6);
  const std::uint64_t lateNs = mic.lateNs;
  // Live: a buffer goes on once the piece that completes it comes, not
  // after several pieces were gathered.
  EXPECT_LE(lateNs, 80'000'000u);
}

// On a real microphone stream's read instants, the buffers come in 4096
// frames, shorter only where the timeline restarts after them (their audio
// is delivered, not dropped), and consecutive ones sit 4096 frames apart,
// give or take the servo's rate estimate, well inside the pipeline's 2 ms.
TEST(PulseEngineReplayTest, BuffersOf4096FramesOnAContiguousTimeline) {
  TappedMicrophone mic;
  PlatformError error;
  ASSERT_TRUE(mic.engine->startAndReturnError(error)) << error.localizedDescription;
  mic.time.fastForwardBy(10s);
  mic.engine->stop();
  mic.time.runUntilIdle();

  std::lock_guard<std::mutex> guard(mic.lock);
  const std::vector<std::uint64_t>& times = mic.times;
  const std::size_t n = times.size();
  ASSERT_GE(n, 100u);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_LE(mic.frames[i], 4096u);
    if (mic.frames[i] < 4096u && i + 1 < n) {
      const double end = double(times[i]) + mic.frames[i] * 1e9 / 48000;
      EXPECT_GT(std::abs(double(times[i + 1]) - end), 2e6) << "buffer " << i;
    }
  }
  // The last buffer is the one the stop sent as it stood.
  for (std::size_t i = 1; i + 1 < n; ++i)
    EXPECT_NEAR(double(times[i] - times[i - 1]), 4096 * 1e9 / 48000, 2e6) << "buffer " << i;
}

// A start the server refuses fails with the server's reason.
TEST(PulseEngineReplayTest, ARefusedStartSaysWhyTheServerRefused) {
  TappedMicrophone mic;
  mic.fakes->refuse("No such entity");
  PlatformError error;
  EXPECT_FALSE(mic.engine->startAndReturnError(error));
  EXPECT_EQ(error.localizedDescription,
            "the sound server refused to record the default input: No such entity");
}

}  // namespace
}  // namespace platform::linux_os::pulse
