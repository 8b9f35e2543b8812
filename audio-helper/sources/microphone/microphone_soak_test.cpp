// Hours of recording on a restless machine: the default input changes every
// minute and delivery stalls every few minutes. Nothing may pile up (engines,
// taps, observers) and the track must stay one unbroken timeline.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio-helper/platform/sim/test_machines.h"
#include "audio-helper/sources/microphone/microphone_capture.h"
#include "audio-helper/sources/microphone/microphone_test_support.h"

namespace {

using namespace microphone_test;
using namespace platform::sim;
using std::chrono::minutes;
using std::chrono::seconds;

// The microphone on the simulated three-microphone Mac, with the simulation's
// converter, which costs less over hours of audio.
struct MicRig : MicrophoneMachine, MicCapture {
  MicRig() : MicCapture(env.time()) {}
};

TEST(MicrophoneSoak, TenHoursOfRouteChangesAndStallsLeakNothingAndLeaveNoGap) {
  MicRig rig;
  rig.start();
  constexpr int kMinutes = 600;
  std::size_t mostEngines = 0;
  std::size_t mostTaps = 0;
  std::size_t mostObservers = 0;
  for (int minute = 0; minute < kMinutes; ++minute) {
    rig.hal->setDefaultInputDevice(minute % 2 == 0 ? kUsbMic : kBuiltInMic);
    rig.vt.fastForwardBy(seconds(20));
    if (minute % 4 == 1) rig.engines->stopDelivering();
    rig.vt.fastForwardBy(seconds(20));
    rig.engines->resumeDelivering();
    rig.vt.fastForwardBy(seconds(20));
    mostEngines = std::max(mostEngines, rig.engines->liveEngines());
    mostTaps = std::max(mostTaps, rig.engines->liveTaps());
    mostObservers = std::max(mostObservers, rig.center->observerCount());
  }
  rig.mic->stop();
  rig.vt.fastForwardBy(seconds(3));

  // The running engine, and at most a couple retired within their grace.
  EXPECT_LE(mostEngines, 3u);
  EXPECT_LE(mostTaps, 1u);
  EXPECT_LE(mostObservers, 1u);
  EXPECT_EQ(rig.engines->liveEngines(), 0u);
  const auto records = rig.engines->engines();
  EXPECT_GE(records.size(), static_cast<std::size_t>(kMinutes));
  for (const auto& record : records) {
    ASSERT_NE(record.releasedAt, 0u) << "engine " << record.number;
    ASSERT_NE(record.stoppedAt, 0u) << "engine " << record.number;
    EXPECT_LE(record.releasedAt - record.stoppedAt, 2'000'000'000u) << "engine " << record.number;
  }
  EXPECT_EQ(rig.lines("microphone: giving up").size(), 0u);
  // One unbroken timeline: every gap was filled with flagged silence.
  EXPECT_EQ(rig.recorder.breaks(), 0u);
  EXPECT_GT(rig.recorder.silenceFrames(), 0u);
  EXPECT_GE(rig.recorder.count(), static_cast<std::size_t>(kMinutes) * 60 * 100 - 100);
}

}  // namespace
