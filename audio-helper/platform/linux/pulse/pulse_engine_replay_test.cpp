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

  TappedMicrophone() {
    engine->installTapOnBus(0, 4096, engine->outputFormatForBus(0),
                            [this](const AudioPCMBuffer& buffer, const AudioTime& when) {
                              std::lock_guard<std::mutex> guard(lock);
                              frames.push_back(buffer.frameLength());
                              times.push_back(when.hostTimeValid ? when.hostTime : 0);
                            });
  }
};

// Every buffer reaches the tap within a piece of its last frame, and the
// stop hands over the audio up to the stop: from a source that makes its
// audio as it goes, and from one that makes it in blocks of 50 ms (a
// remap source on a sink's monitor), whose audio up to the stop comes
// only with the block that holds it.
TEST(PulseEngineReplayTest, BuffersGoOnLiveAndTheStopHandsOverTheRest) {
  for (const std::uint32_t block : {1u, 2400u}) {
    SCOPED_TRACE(block);
    dispatch::VirtualTime time;
    auto fakes = testing::FakeStreams::make(
        "record_timing_50ms_microphone.txt",
        [](const RecordOptions&, std::uint64_t, std::uint64_t) { return 0.5f; });
    fakes->makeInBlocks(block);
    auto mirror = withMicrophone(fakes, time);

    auto engine = std::make_shared<PulseEngine>(mirror);
    std::mutex lock;
    std::uint64_t frames = 0, endNs = 0;
    std::uint64_t lateNs = 0;  // the longest a buffer took from its last frame to the tap
    engine->installTapOnBus(0, 4096, engine->outputFormatForBus(0),
                            [&](const AudioPCMBuffer& buffer, const AudioTime& when) {
                              std::lock_guard<std::mutex> guard(lock);
                              frames += buffer.frameLength();
                              endNs =
                                  when.hostTime + buffer.frameLength() * 1'000'000'000ull / 48000;
                              if (dispatch::now() > endNs)
                                lateNs = std::max(lateNs, dispatch::now() - endNs);
                            });
    const std::uint64_t startNs = time.now();
    PlatformError error;
    ASSERT_TRUE(engine->startAndReturnError(error)) << error.localizedDescription;
    // Midway through a block. The stop may wait for the source's next
    // block: it is called from a queue, and the clock runs on meanwhile.
    time.fastForwardBy(3025ms);
    const std::uint64_t stopNs = time.now();
    dispatch::Semaphore stopped;
    dispatch::makeSerialQueue("caller")->async([&] {
      engine->stop();
      stopped.signal();
    });
    time.fastForwardBy(1s);
    ASSERT_TRUE(stopped.wait(dispatch::after(0ms)));

    std::lock_guard<std::mutex> guard(lock);
    // All of it up to the stop but a frame (10 ms), and at most a piece
    // beyond it; no frame lost or repeated on the way.
    EXPECT_GE(double(endNs), double(stopNs) - 10e6);
    EXPECT_LE(double(endNs), double(stopNs) + 60e6);
    const double madeByStop = double(stopNs - startNs) * 48000 / 1e9;
    EXPECT_GE(double(frames), madeByStop - 480);
    EXPECT_LE(double(frames), madeByStop + 2880);
    // Live: a buffer goes on once the piece that completes it comes, not
    // after several pieces were gathered.
    EXPECT_LE(lateNs, 80'000'000u);
  }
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
