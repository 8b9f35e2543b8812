/*
 * Runs PulseHal against a private sound server that each test fixture starts, together with a
 * Mirror and a HAL over it. A mirror observer pokes `heard_` on every world change, so waits
 * re-check their predicates even when no listener fired. Helpers read properties through the HAL's
 * size-then-data calls, find devices by UID and process objects by PID, and register listener
 * blocks that record each call as an (object, selector) pair. The tests cover device and default
 * mapping, listeners that fire only on a real change, process objects for a spawned player, and
 * the world emptying and coming back when the server stops and restarts.
 */
#include "audio-helper/platform/linux/pulse/pulse_hal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "audio-helper/platform/linux/pulse/testing/gathered.h"
#include "audio-helper/platform/linux/pulse/testing/private_server.h"

// Passed to posix_spawnp so the child runs with this test process's environment.
extern char** environ;

namespace platform::linux_os::pulse {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;  // how long a test waits for the server

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Listener calls gathered from a test queue.
using Heard = testing::Gathered<std::vector<Change>>;

// A child process, killed and reaped when the test ends.
class Child {
 public:
  // argv points into the strings of `args`, which outlive the call. posix_spawnp searches PATH for
  // argv[0]. On failure pid_ stays 0, which tests check with ASSERT_GT.
  explicit Child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  // The child is reaped after SIGKILL so no zombie is left. A failed spawn is skipped.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

class PulseHalTest : public ::testing::Test {
 protected:
  // The server must be running and the mirror connected before the HAL is made. The observer is
  // added last.
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    mirror_ = Mirror::start();
    ASSERT_TRUE(mirror_);
    ASSERT_TRUE(mirror_->waitUntilConnected(kPatience));
    hal_ = std::make_shared<PulseHal>(mirror_);
    observer_ = mirror_->addObserver([this](const World&, const World&) { heard_.poke(); });
  }
  // The observer lambda captures `this`, so it is removed before the fixture goes away.
  void TearDown() override {
    if (mirror_) mirror_->removeObserver(observer_);
  }

  // Returns 0 when the read fails, after recording a non-fatal failure.
  AudioObjectID objectProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioObjectID value = 0;
    std::uint32_t size = sizeof value;
    EXPECT_EQ(hal_->getPropertyData(object, global(selector), size, &value), 0);
    return value;
  }
  // The vector is trimmed to the size the second call reported. For example, 12 bytes allow 3 IDs,
  // and a reply of 8 bytes leaves 2.
  std::vector<AudioObjectID> list(AudioObjectPropertySelector selector) {
    std::uint32_t size = 0;
    EXPECT_EQ(hal_->getPropertyDataSize(kAudioObjectSystemObject, global(selector), size), 0);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    EXPECT_EQ(hal_->getPropertyData(kAudioObjectSystemObject, global(selector), size, ids.data()),
              0);
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
  }
  StringRef text(AudioObjectID object, AudioObjectPropertySelector selector) {
    StringRef value;
    std::uint32_t size = kStringRefSize;
    EXPECT_EQ(hal_->getPropertyData(object, global(selector), size, value), 0);
    return value;
  }
  // A linear scan matching the UID text. Returns 0 when none matches, and tests treat 0 as absent.
  AudioObjectID deviceNamed(const std::string& uid) {
    for (AudioObjectID id : list(kAudioHardwarePropertyDevices))
      if (text(id, kAudioDevicePropertyDeviceUID) == uid) return id;
    return 0;
  }
  // Each call records only the first address, paired with the object the block was registered on.
  // The block is returned so a test can remove it.
  AudioObjectPropertyListenerBlock listen(AudioObjectID object,
                                          AudioObjectPropertySelector selector) {
    auto block = makePropertyListenerBlock(
        [this, object](std::uint32_t, const AudioObjectPropertyAddress* addresses) {
          heard_.update([&](std::vector<Change>& calls) {
            calls.push_back({object, addresses[0].mSelector});
          });
        });
    EXPECT_EQ(hal_->addPropertyListenerBlock(object, global(selector), queue_, block), 0);
    return block;
  }
  // A process object whose PID read fails is skipped. Returns nullopt when no object has `pid`.
  std::optional<AudioObjectID> processOf(pid_t pid) {
    for (AudioObjectID id : list(kAudioHardwarePropertyProcessObjectList)) {
      std::int32_t value = 0;
      std::uint32_t size = sizeof value;
      if (hal_->getPropertyData(id, global(kAudioProcessPropertyPID), size, &value) == 0 &&
          value == pid)
        return id;
    }
    return std::nullopt;
  }

  testing::PrivateServer server_;
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<PulseHal> hal_;
  dispatch::QueuePtr queue_ = dispatch::makeSerialQueue("test.listeners");
  Heard heard_;
  int observer_ = 0;
};

TEST_F(PulseHalTest, DevicesAndDefaultsAreTheServersSinksAndSources) {
  const AudioObjectID speaker = deviceNamed("speaker");
  const AudioObjectID mic1 = deviceNamed("mic1");
  ASSERT_NE(speaker, 0u);
  ASSERT_NE(mic1, 0u);
  EXPECT_EQ(deviceNamed("speaker.monitor"), 0u) << "monitors are no input devices";
  EXPECT_EQ(objectProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
            speaker);
  EXPECT_EQ(objectProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
            mic1);
  EXPECT_EQ(text(speaker, kAudioObjectPropertyName), "Speaker");
  EXPECT_EQ(text(mic1, kAudioObjectPropertyName), "Microphone1");
  EXPECT_EQ(objectProperty(speaker, kAudioDevicePropertyTransportType),
            kAudioDeviceTransportTypeVirtual);

  double rate = 0;
  std::uint32_t size = sizeof rate;
  ASSERT_EQ(hal_->getPropertyData(mic1, global(kAudioDevicePropertyNominalSampleRate), size, &rate),
            0);
  EXPECT_EQ(rate, 48000);

  // Stream configuration: input scope of the microphone, output scope of
  // the speaker; the wrong scope has none.
  const AudioObjectPropertyAddress input{kAudioDevicePropertyStreamConfiguration,
                                         kAudioDevicePropertyScopeInput, 0};
  // The microphone's input configuration holds one stereo buffer. The speaker's has zero buffers,
  // so its size is that of an empty list.
  std::uint32_t configSize = 0;
  ASSERT_EQ(hal_->getPropertyDataSize(mic1, input, configSize), 0);
  OwnedAudioBufferList config(1);
  ASSERT_EQ(configSize, audioBufferListSize(1));
  ASSERT_EQ(hal_->getPropertyData(mic1, input, configSize, config.get()), 0);
  EXPECT_EQ(config[0].mNumberChannels, 2u);
  ASSERT_EQ(hal_->getPropertyDataSize(speaker, input, configSize), 0);
  EXPECT_EQ(configSize, audioBufferListSize(0));
  EXPECT_FALSE(
      hal_->hasProperty(mic1, {kAudioDevicePropertyDeviceUID, kAudioDevicePropertyScopeInput, 0}));
  // Two bytes cannot hold a double, so the read fails with a size error. 424242 names no object.
  std::uint32_t small = 2;
  EXPECT_EQ(
      hal_->getPropertyData(mic1, global(kAudioDevicePropertyNominalSampleRate), small, &rate),
      kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(hal_->getPropertyDataSize(424242, global(kAudioObjectPropertyName), size),
            kAudioHardwareBadObjectError);
}

TEST_F(PulseHalTest, DefaultListenersFireOnlyWhenTheDeviceChanges) {
  const AudioObjectID mic2 = deviceNamed("mic2");
  // The sink is already `speaker`, the default seen in the first test, so only the source change
  // moves a default. The exact vector below therefore has one entry, for input.
  auto in = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  auto out = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  // The server reports both as server changes; only the second changes anything.
  ASSERT_EQ(server_.run("pactl set-default-sink speaker"), 0);
  ASSERT_EQ(server_.run("pactl set-default-source mic2"), 0);
  ASSERT_TRUE(heard_.waitFor([](auto& calls) { return !calls.empty(); }));
  EXPECT_EQ(
      heard_.get(),
      (std::vector<Change>{{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice}}));
  EXPECT_EQ(objectProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
            mic2);
  EXPECT_EQ(
      hal_->removePropertyListenerBlock(
          kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice), queue_, in),
      0);
  // The block was removed by the previous call, so a second removal is refused.
  EXPECT_EQ(
      hal_->removePropertyListenerBlock(
          kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice), queue_, in),
      kAudioHardwareIllegalOperationError);
}

TEST_F(PulseHalTest, APlayingProcessIsAProcessObjectRunningOutput) {
  Child player({"pacat", "--playback", "--device=speaker", "/dev/zero"});
  ASSERT_GT(player.pid(), 0);
  // Re-checked on each world change until the child's PID has a process object that is running
  // output.
  ASSERT_TRUE(heard_.waitFor([&](auto&) {
    auto id = processOf(player.pid());
    return id && objectProperty(*id, kAudioProcessPropertyIsRunningOutput) == 1u;
  }));
  const AudioObjectID id = *processOf(player.pid());
  EXPECT_EQ(objectProperty(id, kAudioProcessPropertyIsRunningInput), 0u);
  // The helper's own connection is a process object too.
  EXPECT_TRUE(processOf(getpid()));
}

// Stopping the server empties the world, so the default input drops from mic1 to 0, which is one
// call. The restart brings it back, which is a second call, with the same ID as before.
TEST_F(PulseHalTest, ALostServerEmptiesTheWorldAndTheSameIDsComeBack) {
  const AudioObjectID mic1 = deviceNamed("mic1");
  auto in = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  server_.stop();
  ASSERT_TRUE(heard_.waitFor([](auto& calls) { return calls.size() == 1; }));
  EXPECT_TRUE(list(kAudioHardwarePropertyDevices).empty());
  EXPECT_EQ(objectProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 0u);

  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(heard_.waitFor([](auto& calls) { return calls.size() == 2; }));
  EXPECT_EQ(objectProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
            mic1);
}

}  // namespace
}  // namespace platform::linux_os::pulse
