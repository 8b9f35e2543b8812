// The microphone engine's logic on a record stream that replays a real
// microphone stream's timing in virtual time (testing/fake_streams.h).
#include <gtest/gtest.h>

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

// A start the server refuses fails with the server's reason.
TEST(PulseEngineReplayTest, ARefusedStartSaysWhyTheServerRefused) {
  dispatch::VirtualTime time;
  auto fakes = testing::FakeStreams::make(
      "record_timing_50ms_microphone.txt",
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
