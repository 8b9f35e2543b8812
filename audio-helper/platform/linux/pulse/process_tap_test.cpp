#include "audio-helper/platform/linux/pulse/process_tap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "audio-helper/platform/linux/proc_process_table.h"
#include "audio-helper/platform/linux/pulse/pulse_hal.h"
#include "audio-helper/platform/linux/pulse/testing/gathered.h"
#include "audio-helper/platform/linux/pulse/testing/private_server.h"

extern char** environ;

namespace platform::linux_os::pulse {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;
constexpr std::uint32_t kCycleFrames = 48000 * TapCapture::kCycle.count() / 1000;
// The cycles delivered over `span`.
constexpr std::size_t cyclesIn(std::chrono::milliseconds span) {
  return std::size_t(span / TapCapture::kCycle);
}

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// A tone player (pacat fed by sox through a shell), killed with its pipeline
// when the test ends.
class Player {
 public:
  explicit Player(double hz) {
    const std::string line = "exec sox -n -t raw -r 48000 -c 2 -e float -b 32 - synth 60 sine " +
                             std::to_string(hz) +
                             " vol 0.5 2>/dev/null | pacat --raw --device=speaker "
                             "--format=float32le --rate=48000 --channels=2";
    // A shell of its own group, so that the whole pipeline can be ended.
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0)
      pid_ = 0;
    posix_spawnattr_destroy(&attr);
  }
  ~Player() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// What the I/O block received.
struct Seen {
  std::vector<double> rms;
  std::vector<double> windows;  // the RMS of every 10 ms, in order
  std::vector<std::uint64_t> hostTimes;
  std::vector<std::uint32_t> frames;
  int late = 0;  // cycles after the device was stopped

  void add(const AudioBufferList* input, const AudioTimeStamp* time, bool afterStop) {
    const AudioBuffer& b = input->mBuffers[0];
    const float* s = static_cast<const float*>(b.mData);
    const std::size_t n = b.mDataByteSize / sizeof(float);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
    rms.push_back(std::sqrt(sum / std::max<std::size_t>(n, 1)));
    constexpr std::size_t kWindow = 480 * 2;
    for (std::size_t at = 0; at + kWindow <= n; at += kWindow) {
      double w = 0;
      for (std::size_t i = at; i < at + kWindow; ++i) w += double(s[i]) * s[i];
      windows.push_back(std::sqrt(w / kWindow));
    }
    hostTimes.push_back(time->mHostTime);
    frames.push_back(std::uint32_t(n / 2));
    late += afterStop;
  }
  // Mean level of the last `n` cycles.
  double recentLevel(std::size_t n) const {
    double sum = 0;
    for (std::size_t i = rms.size() - std::min(n, rms.size()); i < rms.size(); ++i) sum += rms[i];
    return sum / double(std::max<std::size_t>(n, 1));
  }
};

class ProcessTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    installProcessTable(std::make_shared<ProcProcessTable>());
    mirror_ = Mirror::start();
    ASSERT_TRUE(mirror_ && mirror_->waitUntilConnected(kPatience));
    hal_ = std::make_shared<PulseHal>(mirror_);
    observer_ = mirror_->addObserver([this](const World&, const World&) { cycles_.poke(); });
  }
  void TearDown() override {
    if (mirror_) mirror_->removeObserver(observer_);
    if (aggregate_) {
      EXPECT_EQ(hal_->deviceStop(aggregate_, proc_), 0);
      stopped_ = true;
      EXPECT_EQ(hal_->destroyIOProcID(aggregate_, proc_), 0);
      EXPECT_EQ(hal_->destroyAggregateDevice(aggregate_), 0);
      EXPECT_EQ(hal_->destroyProcessTap(tap_), 0);
      queue_->sync([] {});
      EXPECT_EQ(cycles_.get().late, 0) << "a block ran after deviceStop returned";
    }
  }
  // The process objects playing now, the test's own process left out.
  std::vector<AudioObjectID> playing() {
    std::vector<AudioObjectID> objects;
    const auto world = mirror_->world();  // held: the loop reads into it
    for (const ProcessObject& p : world->processes)
      if (p.runningOutput && p.pid != getpid()) objects.push_back(p.id);
    return objects;
  }
  // Builds the tap stack as the system-audio source does and starts it.
  void startTap(std::vector<AudioObjectID> excluded) {
    CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses(excluded);
    ASSERT_EQ(hal_->createProcessTap(description, tap_), 0);
    AudioStreamBasicDescription format;
    std::uint32_t size = sizeof format;
    ASSERT_EQ(hal_->getPropertyData(tap_, global(kAudioTapPropertyFormat), size, &format), 0);
    EXPECT_EQ(format, floatPCMFormat(48000, 2));
    AggregateDeviceDescription aggregate = {
        {kAudioAggregateDeviceNameKey, "tap"},
        {kAudioAggregateDeviceUIDKey, "tap-" + description.uuid},
        {kAudioAggregateDeviceIsPrivateKey, true},
        {kAudioAggregateDeviceTapListKey,
         nlohmann::json::array({{{kAudioSubTapUIDKey, description.uuid}}})}};
    ASSERT_EQ(hal_->createAggregateDevice(aggregate, aggregate_), 0);
    ASSERT_EQ(hal_->createIOProcIDWithBlock(
                  proc_, aggregate_, queue_,
                  [this](const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp* inTime, AudioBufferList*, const AudioTimeStamp*) {
                    cycles_.update([&](Seen& s) { s.add(in, inTime, stopped_); });
                  }),
              0);
    ASSERT_EQ(hal_->deviceStart(aggregate_, proc_), 0);
  }

  testing::PrivateServer server_;
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<PulseHal> hal_;
  dispatch::QueuePtr queue_ = dispatch::makeSerialQueue("test.io");
  AudioObjectID tap_ = 0;
  AudioObjectID aggregate_ = 0;
  AudioDeviceIOProcID proc_ = kNullIOProcID;
  std::atomic<bool> stopped_{false};
  testing::Gathered<Seen> cycles_;
  int observer_ = 0;
};

TEST_F(ProcessTapTest, WhatAProcessPlaysArrivesInContiguousCycles) {
  startTap({});
  ASSERT_TRUE(cycles_.waitFor([](Seen& c) { return c.rms.size() >= cyclesIn(500ms); }));
  EXPECT_LT(cycles_.get().recentLevel(cyclesIn(300ms)), 0.001) << "nothing plays yet: silent";
  Player player(440);
  ASSERT_TRUE(cycles_.waitFor([](Seen& c) { return c.recentLevel(cyclesIn(200ms)) > 0.2; }));
  // The first two seconds of the new stream: a servo that followed a wrong
  // first latency would have put silence into the tone by now.
  const std::size_t heard = cycles_.get().rms.size();
  ASSERT_TRUE(cycles_.waitFor([&](Seen& c) { return c.rms.size() >= heard + cyclesIn(2s); }));
  const Seen seen = cycles_.get();
  const double cycleNs = double(std::chrono::nanoseconds(TapCapture::kCycle).count());
  for (std::size_t i = 1; i < seen.hostTimes.size(); ++i) {
    EXPECT_EQ(seen.frames[i], kCycleFrames);
    EXPECT_NEAR(double(seen.hostTimes[i] - seen.hostTimes[i - 1]), cycleNs, 1000);
  }
  // Once the tone is heard it is never silent again: no stretch of 10 ms
  // falls quiet.
  const auto onset = std::find_if(seen.windows.begin(), seen.windows.end(),
                                  [](double level) { return level > 0.2; });
  ASSERT_NE(onset, seen.windows.end());
  const auto quiet =
      std::count_if(onset, seen.windows.end(), [](double level) { return level < 0.1; });
  EXPECT_EQ(quiet, 0) << "10 ms windows without the tone after its onset at window "
                      << (onset - seen.windows.begin());
}

// A player that ends is heard to its end: when its stream goes away, the
// audio the tap already has of it is still mixed.
TEST_F(ProcessTapTest, APlayerThatEndsIsHeardToItsEnd) {
  startTap({});
  ASSERT_TRUE(cycles_.waitFor([](Seen& c) { return c.rms.size() >= cyclesIn(500ms); }));
  // A second of a loud tone; the player returns once the server has played
  // it, and its stream goes away.
  ASSERT_EQ(server_.run("sox -n -t raw -r 48000 -c 2 -e float -b 32 - synth 1 sine 440 vol 0.5 "
                        "2>/dev/null | pacat --raw --device=speaker --format=float32le "
                        "--rate=48000 --channels=2"),
            0);
  const std::size_t played = cycles_.get().rms.size();
  ASSERT_TRUE(cycles_.waitFor([&](Seen& c) { return c.rms.size() >= played + cyclesIn(2s); }));
  const Seen seen = cycles_.get();
  const auto loud = std::count_if(seen.windows.begin(), seen.windows.end(),
                                  [](double level) { return level > 0.2; });
  // 100 windows of 10 ms; the tap may miss the first ones (what the sink
  // rendered before the player's monitor was open), never the last ones.
  EXPECT_GE(loud, 75) << "10 ms windows of the tone heard";
}

TEST_F(ProcessTapTest, AnExcludedProcessIsNotHeardAndAnotherOneIs) {
  // The player's pacat (a child of its shell) is the one process playing.
  Player excluded(440);
  ASSERT_TRUE(cycles_.waitFor([&](Seen&) { return playing().size() == 1; }));
  startTap(playing());
  ASSERT_TRUE(cycles_.waitFor([](Seen& c) { return c.rms.size() >= cyclesIn(500ms); }));
  EXPECT_LT(cycles_.get().recentLevel(cyclesIn(300ms)), 0.001);
  Player included(660);
  ASSERT_TRUE(cycles_.waitFor([](Seen& c) { return c.recentLevel(cyclesIn(200ms)) > 0.2; }));
}

TEST_F(ProcessTapTest, TheProcessTableDecidesTheFamily) {
  TapSpec spec;
  spec.pids = {getppid()};
  spec.exclusive = true;
  EXPECT_FALSE(TapCapture::takesIn(spec, getpid())) << "a child of an excluded process";
  EXPECT_FALSE(TapCapture::takesIn(spec, getppid()));
  EXPECT_TRUE(TapCapture::takesIn(spec, 1));
  EXPECT_TRUE(TapCapture::takesIn(spec, std::nullopt)) << "an unknown process is heard";
  spec.exclusive = false;
  EXPECT_TRUE(TapCapture::takesIn(spec, getpid()));
  EXPECT_FALSE(TapCapture::takesIn(spec, 1));
}

TEST_F(ProcessTapTest, ALostServerEndsTheCyclesAndNoBlockRunsAfterStop) {
  startTap({});
  ASSERT_TRUE(cycles_.waitFor([](Seen& c) { return c.rms.size() >= 2; }));
  server_.stop();
  ASSERT_TRUE(cycles_.waitFor([&](Seen&) { return !mirror_->world()->connected; }));
  AudioObjectID again = 0;
  EXPECT_NE(hal_->createProcessTap(CATapDescription::stereoGlobalTapButExcludeProcesses({}), again),
            0)
      << "no tap without a server";
  // What is stopped stays quiet: TearDown stops, then counts late cycles.
}

}  // namespace
}  // namespace platform::linux_os::pulse
