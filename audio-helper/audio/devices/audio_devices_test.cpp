/*
 * Checks AudioDevices against a simulated HAL and scripted process records. Each table-driven case
 * builds a fresh SimHal through a Builder and installs it with use(). It then applies one fault (a
 * failed read or size query, a removed property, an odd reported size or a zero default) and
 * compares the answer with the expected value using the structs' defaulted ==. Ancestry is tested
 * twice: against a map of parents in TableOfProcesses, and against real spawned processes read
 * through the /proc process table.
 */
#include "audio-helper/audio/devices/audio_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "audio-helper/platform/linux/proc_process_table.h"
#include "audio-helper/platform/process_table.h"
#include "audio-helper/platform/sim/test_environment.h"

// posix_spawn below hands this environment to the spawned shell.
extern char** environ;

namespace {

using namespace platform;
using platform::sim::SimHal;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr AudioObjectID kMic = 40;
constexpr AudioObjectID kSpeakers = 41;

// A built-in microphone (one mono stream) and built-in speakers (one stereo
// stream), both default.
SimHal::Builder machine() {
  // The rates 48000 and 44100 and the stream layouts {1} and {2} are the values the default-format
  // cases expect back.
  SimHal::Builder b;
  b.device(kMic)
      .uid("BuiltInMicrophoneDevice")
      .name("MacBook Pro Microphone")
      .transport(kAudioDeviceTransportTypeBuiltIn)
      .rate(48000)
      .inputs({1})
      .device(kSpeakers)
      .uid("BuiltInSpeakerDevice")
      .name("MacBook Pro Speakers")
      .transport(kAudioDeviceTransportTypeBuiltIn)
      .rate(44100)
      .outputs({2})
      .defaultInput(kMic)
      .defaultOutput(kSpeakers);
  // The Builder is returned unbuilt so tests can add devices or change defaults before build(), as
  // machine().device(30) and machine().defaultInput(0) do.
  return b;
}

// Kernel process records the test writes: parent of each PID, and how
// often the records were asked.
class TableOfProcesses final : public ProcessTable {
 public:
  // A PID with no entry gets an empty answer, which is how tests model an unreadable kernel
  // record.
  std::map<pid_t, pid_t> parents;
  // Counts every parentPid call, so tests can bound or forbid kernel lookups.
  int lookups = 0;

  std::optional<pid_t> parentPid(pid_t pid) override {
    ++lookups;
    auto it = parents.find(pid);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> shortName(pid_t) override { return std::nullopt; }
  std::optional<std::string> executablePath(pid_t) override { return std::nullopt; }
};

class AudioDevicesTest : public ::testing::Test {
 protected:
  // Replacing the HAL on each case keeps a previous case's faults from carrying over.
  void use(std::shared_ptr<SimHal> world) {
    hal_ = std::move(world);
    env.install(hal_);
  }
  platform::sim::TestEnvironment env;
  std::shared_ptr<SimHal> hal_;
};

// ---- the default input device --------------------------------------------

TEST_F(AudioDevicesTest, DefaultInputDescribesTheDeviceAndFallsBackFieldByField) {
  struct Case {
    const char* what;
    std::function<void(SimHal&)> fault;
    std::optional<InputDevice> expected;
  };
  // Every fallback case except "no default" and "unreadable default" still returns a device, with
  // only the failed field changed.
  const Case cases[] = {
      {"a readable device", [](SimHal&) {},
       InputDevice{kMic, "BuiltInMicrophoneDevice", "MacBook Pro Microphone", "BuiltIn"}},
      {"no default input", [](SimHal& h) { h.setDefaultInputDevice(0); }, std::nullopt},
      {"default input unreadable",
       [](SimHal& h) {
         h.failPropertyRead(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice,
                            kAudioHardwareUnspecifiedError);
       },
       std::nullopt},
      {"UID read fails",
       [](SimHal& h) {
         h.failPropertyRead(kMic, kAudioDevicePropertyDeviceUID, kAudioHardwareBadObjectError);
       },
       InputDevice{kMic, "unknown", "MacBook Pro Microphone", "BuiltIn"}},
      {"name is a null reference", [](SimHal& h) { h.answerZero(kMic, kAudioObjectPropertyName); },
       InputDevice{kMic, "BuiltInMicrophoneDevice", "unknown", "BuiltIn"}},
      {"name missing", [](SimHal& h) { h.removeProperty(kMic, kAudioObjectPropertyName); },
       InputDevice{kMic, "BuiltInMicrophoneDevice", "unknown", "BuiltIn"}},
      {"transport unreadable",
       [](SimHal& h) {
         h.failPropertyRead(kMic, kAudioDevicePropertyTransportType,
                            kAudioHardwareUnspecifiedError);
       },
       InputDevice{kMic, "BuiltInMicrophoneDevice", "MacBook Pro Microphone", "00000000"}},
  };
  for (const Case& c : cases) {
    use(machine().build());
    c.fault(*hal_);
    // The comparison covers id, uid, name and transport through the defaulted operator==.
    EXPECT_EQ(AudioDevices::defaultInput(), c.expected) << c.what;
  }
}

TEST_F(AudioDevicesTest, DeviceTextThatIsNotUtf8ArrivesWithReplacementCharacters) {
  // A driver's name cut in the middle of a letter, a UID in Latin-1.
  SimHal::Builder b;
  b.device(kMic)
      .uid(std::string("USB-Mikrofon-\xC4"))
      .name(std::string("Микрофон\xD0"))
      .transport(kAudioDeviceTransportTypeUSB)
      .inputs({1})
      .defaultInput(kMic);
  use(b.build());
  // The invalid trailing byte of each string turns into one replacement character, while the valid
  // part passes through unchanged.
  EXPECT_EQ(AudioDevices::defaultInput(),
            (InputDevice{kMic, "USB-Mikrofon-\xEF\xBF\xBD", "Микрофон\xEF\xBF\xBD", "USB"}));
}

TEST_F(AudioDevicesTest, WithoutADefaultInputNoDevicePropertyIsRead) {
  use(machine().defaultInput(0).build());
  EXPECT_EQ(AudioDevices::defaultInput(), std::nullopt);
  // Only the default-input read is counted, so defaultInput returns before it asks for UID, name
  // or transport.
  EXPECT_EQ(hal_->propertyQueryCount(), 1u);
}

TEST(InputDevice, IsBuiltInByTransportOrByUIDPrefix) {
  struct Case {
    InputDevice device;
    bool builtIn;
  };
  // Either the transport or the UID prefix is enough. The "BuiltIn" UID with transport "00000000"
  // matches because a whole-string match is also a prefix, while a lower-case "builtIn" transport
  // matches neither test.
  const Case cases[] = {
      {{1, "AppleUSBAudioEngine:1", "Headset", "BuiltIn"}, true},
      {{1, "BuiltInMicrophoneDevice", "Mic", "USB"}, true},
      {{1, "BuiltIn", "Mic", "00000000"}, true},
      {{1, "builtInMic", "Mic", "USB"}, false},  // the prefix test is case-sensitive
      {{1, "XBuiltIn", "Mic", "Bluetooth"}, false},
      {{1, "unknown", "unknown", "builtIn"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.device.isBuiltIn(), c.builtIn) << c.device.uid;
}

// ---- transports ----------------------------------------------------------

TEST(AudioDevicesTransport, NameAndClassTablesDiffer) {
  struct Case {
    std::uint32_t type;
    const char* name;
    const char* klass;
  };
  // The AutoAggregate row shows the two tables disagree: it has no name, so it prints in hex, yet
  // it classes as aggregate.
  const Case cases[] = {
      {kAudioDeviceTransportTypeAirPlay, "AirPlay", "other"},
      {kAudioDeviceTransportTypeBluetoothLE, "BluetoothLE", "bluetooth"},
      {kAudioDeviceTransportTypeBuiltIn, "BuiltIn", "builtIn"},
      {kAudioDeviceTransportTypeBluetooth, "Bluetooth", "bluetooth"},
      {kAudioDeviceTransportTypeDisplayPort, "DisplayPort", "other"},
      {kAudioDeviceTransportTypeAggregate, "Aggregate", "aggregate"},
      {kAudioDeviceTransportTypeAutoAggregate, "66677270", "aggregate"},
      {kAudioDeviceTransportTypeThunderbolt, "Thunderbolt", "other"},
      {kAudioDeviceTransportTypeUSB, "USB", "usb"},
      {kAudioDeviceTransportTypeVirtual, "Virtual", "virtual"},
      {kAudioDeviceTransportTypeHDMI, "68646d69", "other"},
      {kAudioDeviceTransportTypePCI, "70636920", "other"},
      {0, "00000000", "other"},
      {0xABCDEF01, "abcdef01", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioDevices::transportName(c.type), c.name) << fourCharText(c.type);
    EXPECT_EQ(AudioDevices::transportClass(c.type), c.klass) << fourCharText(c.type);
  }
}

TEST_F(AudioDevicesTest, TransportTypeIsZeroWhenUnreadable) {
  use(machine().build());
  EXPECT_EQ(AudioDevices::transportType(kMic), kAudioDeviceTransportTypeBuiltIn);
  // A device that does not exist fails the read and falls back to 0 like any other failure.
  EXPECT_EQ(AudioDevices::transportType(999), 0u);  // no such device
  hal_->failPropertyRead(kMic, kAudioDevicePropertyTransportType, kAudioHardwareUnspecifiedError);
  EXPECT_EQ(AudioDevices::transportType(kMic), 0u);
}

TEST_F(AudioDevicesTest, DefaultDeviceIDIsEmptyForZeroOrAFailedRead) {
  use(machine().build());
  EXPECT_EQ(AudioDevices::defaultDeviceID(kAudioHardwarePropertyDefaultOutputDevice), kSpeakers);
  hal_->setDefaultOutputDevice(0);
  // Setting the default to 0 is refused the same way a failed read is, while the input side stays
  // readable.
  EXPECT_EQ(AudioDevices::defaultDeviceID(kAudioHardwarePropertyDefaultOutputDevice), std::nullopt);
  EXPECT_EQ(AudioDevices::defaultDeviceID(kAudioHardwarePropertyDefaultInputDevice), kMic);
  hal_->failPropertyRead(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice,
                         kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioDevices::defaultDeviceID(kAudioHardwarePropertyDefaultInputDevice), std::nullopt);
}

// ---- rates and channels ----------------------------------------------------

TEST_F(AudioDevicesTest, NominalRateRoundsPlausibleRatesAndRefusesTheRest) {
  struct Case {
    double rate;
    std::optional<std::int64_t> expected;
  };
  // denorm_min is positive and passes the filter, then rounds to 0. Both zeros, negatives and NaN
  // fail the rate > 0 test, the infinities fail isfinite, and 1e300 is past the 9.2e18 cutoff.
  const Case cases[] = {
      {48000.0, 48000},
      {44099.5, 44100},  // halves away from zero
      {44100.4, 44100},
      {8000.49, 8000},
      {std::numeric_limits<double>::denorm_min(), 0},  // positive, rounds to 0
      {0.0, std::nullopt},
      {-0.0, std::nullopt},
      {-48000.0, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {1e300, std::nullopt},
  };
  for (const Case& c : cases) {
    use(machine().build());
    hal_->setNominalRate(kMic, c.rate);
    EXPECT_EQ(AudioDevices::nominalRate(kMic), c.expected) << c.rate;
  }
  // The failed read gets its own fresh world, since the loop left the last case's rate installed.
  use(machine().build());
  hal_->failPropertyRead(kMic, kAudioDevicePropertyNominalSampleRate,
                         kAudioHardwareUnspecifiedError);
  EXPECT_EQ(AudioDevices::nominalRate(kMic), std::nullopt);
}

TEST_F(AudioDevicesTest, ChannelCountSumsTheStreamsOfAScope) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> inputs;
    std::vector<std::uint32_t> outputs;
    std::uint32_t scope;
    std::function<void(SimHal&)> fault;
    std::optional<std::int64_t> expected;
  };
  const auto none = [](SimHal&) {};
  // A short name for the stream-configuration selector, captured by the fault lambdas.
  const auto slay = kAudioDevicePropertyStreamConfiguration;
  // An empty stream list gives empty, but a present stream with 0 channels gives 0; the two
  // outcomes stay distinct.
  const Case cases[] = {
      {"one mono input", {1}, {}, kAudioDevicePropertyScopeInput, none, 1},
      {"inputs of 1 and 2 channels", {1, 2}, {2}, kAudioDevicePropertyScopeInput, none, 3},
      {"one stereo output", {1, 2}, {2}, kAudioDevicePropertyScopeOutput, none, 2},
      {"an output-only device asked for input",
       {},
       {2},
       kAudioDevicePropertyScopeInput,
       none,
       std::nullopt},
      {"size query fails",
       {2},
       {},
       kAudioDevicePropertyScopeInput,
       [&](SimHal& h) { h.failPropertySize(kMic, slay, kAudioHardwareUnspecifiedError); },
       std::nullopt},
      {"size below one buffer",
       {2},
       {},
       kAudioDevicePropertyScopeInput,
       [&](SimHal& h) { h.reportPropertySize(kMic, slay, 23); },
       std::nullopt},
      {"read fails",
       {2},
       {},
       kAudioDevicePropertyScopeInput,
       [&](SimHal& h) { h.failPropertyRead(kMic, slay, kAudioHardwareBadPropertySizeError); },
       std::nullopt},
      {"property missing",
       {2},
       {},
       kAudioDevicePropertyScopeInput,
       [&](SimHal& h) { h.removeProperty(kMic, slay); },
       std::nullopt},
      {"a zero-channel stream", {0}, {}, kAudioDevicePropertyScopeInput, none, 0},
  };
  for (const Case& c : cases) {
    // Each case builds a bare device with only the streams under test, so nothing else affects the
    // size or read.
    use(SimHal::Builder().device(kMic).inputs(c.inputs).outputs(c.outputs).build());
    c.fault(*hal_);
    EXPECT_EQ(AudioDevices::channelCount(kMic, c.scope), c.expected) << c.what;
  }
}

// ---- default formats ---------------------------------------------------------

TEST_F(AudioDevicesTest, DefaultFormatsDescribeBothSidesIndependently) {
  using Formats = std::pair<std::optional<DefaultDeviceFormat>, std::optional<DefaultDeviceFormat>>;
  struct Case {
    const char* what;
    std::function<void(SimHal&)> change;
    Formats expected;
  };
  // The last case points the default output at the microphone: transport and rate are still read,
  // but there are no output streams, so channels is empty.
  const Case cases[] = {
      {"both devices",
       [](SimHal&) {},
       {DefaultDeviceFormat{"builtIn", 48000, 1}, DefaultDeviceFormat{"builtIn", 44100, 2}}},
      {"no default input",
       [](SimHal& h) { h.setDefaultInputDevice(0); },
       {std::nullopt, DefaultDeviceFormat{"builtIn", 44100, 2}}},
      {"no default output",
       [](SimHal& h) { h.setDefaultOutputDevice(0); },
       {DefaultDeviceFormat{"builtIn", 48000, 1}, std::nullopt}},
      {"input transport, rate and streams unreadable",
       [](SimHal& h) {
         // One failure for each field of the input format: the transport read fails, the rate is
         // zeroed and the size query fails. The output side must come through unchanged.
         h.failPropertyRead(kMic, kAudioDevicePropertyTransportType,
                            kAudioHardwareUnspecifiedError);
         h.setNominalRate(kMic, 0);
         h.failPropertySize(kMic, kAudioDevicePropertyStreamConfiguration,
                            kAudioHardwareUnspecifiedError);
       },
       {DefaultDeviceFormat{"other", std::nullopt, std::nullopt},
        DefaultDeviceFormat{"builtIn", 44100, 2}}},
      {"output is the microphone (no output streams)",
       [](SimHal& h) { h.setDefaultOutputDevice(kMic); },
       {DefaultDeviceFormat{"builtIn", 48000, 1}, DefaultDeviceFormat{"builtIn", 48000, {}}}},
  };
  for (const Case& c : cases) {
    use(machine().build());
    c.change(*hal_);
    EXPECT_EQ(AudioDevices::defaultFormats(), c.expected) << c.what;
  }
}

// ---- device list and aggregates -----------------------------------------------

TEST_F(AudioDevicesTest, AllDeviceIDsKeepsCoreAudioOrderWithoutZeros) {
  const auto devices = kAudioHardwarePropertyDevices;
  struct Case {
    const char* what;
    std::function<void(SimHal&)> fault;
    std::vector<std::uint32_t> expected;
  };
  // machine().device(30) appends a third device, so the simulated list order is mic, speakers, 30.
  const Case cases[] = {
      {"readable list", [](SimHal&) {}, {kMic, kSpeakers, 30}},
      {"more room than devices leaves zero slots out",
       [&](SimHal& h) { h.reportPropertySize(kAudioObjectSystemObject, devices, 20); },
       {kMic, kSpeakers, 30}},
      {"size query fails",
       [&](SimHal& h) {
         h.failPropertySize(kAudioObjectSystemObject, devices, kAudioHardwareUnspecifiedError);
       },
       {}},
      {"size of 3 bytes",
       [&](SimHal& h) { h.reportPropertySize(kAudioObjectSystemObject, devices, 3); },
       {}},
      {"a size of 7 bytes reads one slot",
       [&](SimHal& h) { h.reportPropertySize(kAudioObjectSystemObject, devices, 7); },
       {kMic}},
      {"read fails",
       [&](SimHal& h) {
         h.failPropertyRead(kAudioObjectSystemObject, devices, kAudioHardwareUnspecifiedError);
       },
       {}},
  };
  for (const Case& c : cases) {
    use(machine().device(30).build());
    c.fault(*hal_);
    EXPECT_EQ(AudioDevices::allDeviceIDs(), c.expected) << c.what;
  }
}

TEST_F(AudioDevicesTest, AggregateCountCountsDevicesWithTheSubDeviceList) {
  // Devices 50 and 51 carry the sub-device list and 52 does not.
  use(machine().device(50).aggregate().device(51).aggregate().device(52).build());
  EXPECT_EQ(AudioDevices::aggregateCount(AudioDevices::allDeviceIDs()), 2);
  // Only 50 counts: the microphone is not an aggregate, and the absent device 999 has no such
  // property.
  EXPECT_EQ(AudioDevices::aggregateCount({kMic, 50, 999}), 1);
  EXPECT_EQ(AudioDevices::aggregateCount({}), 0);
  // The transport alone does not make an aggregate.
  use(SimHal::Builder().device(60).transport(kAudioDeviceTransportTypeAggregate).build());
  EXPECT_EQ(AudioDevices::aggregateCount({60}), 0);
}

// ---- process objects of a family -----------------------------------------------

class ProcessFamilyTest : public AudioDevicesTest {
 protected:
  // PIDs: 100 (the helper) → 200 → 300; 400 unrelated; 1 is launchd.
  void SetUp() override {
    table_ = std::make_shared<TableOfProcesses>();
    // Tree: 1 → 100 → 200 → 300 and 1 → 400 → 500.
    table_->parents = {{100, 1}, {200, 100}, {300, 200}, {400, 1}, {500, 400}};
    installProcessTable(table_);
    // Objects 70 to 74 are listed in that order, while their PIDs are not in tree order, so the
    // results show that list order is kept.
    use(SimHal::Builder()
            .process(70)
            .pid(300)
            .process(71)
            .pid(400)
            .process(72)
            .pid(100)
            .process(73)
            .pid(200)
            .process(74)
            .pid(500)
            .build());
  }
  std::shared_ptr<TableOfProcesses> table_;
};

TEST_F(ProcessFamilyTest, KeepsTheObjectsOfTheProcessesAndTheirDescendantsInListOrder) {
  // For {100}, the kept objects are 70 (PID 300, through 200), 72 (100 itself) and 73 (200). For
  // {200, 400}, 300 comes through 200, and 400 and 500 come through 400.
  EXPECT_THAT(AudioDevices::processObjectsToExclude({100}), ElementsAre(70, 72, 73));
  EXPECT_THAT(AudioDevices::processObjectsToExclude({200, 400}), ElementsAre(70, 71, 73, 74));
  EXPECT_THAT(AudioDevices::processObjectsToExclude({999}), IsEmpty());
}

TEST_F(ProcessFamilyTest, LeavesOutObjectsWhosePIDCannotBeRead) {
  hal_->failPropertyRead(73, kAudioProcessPropertyPID, kAudioHardwareBadObjectError);
  hal_->removeProperty(72, kAudioProcessPropertyPID);
  // 72 and 73 drop out, but 70 stays, because its ancestry goes through the process table, not
  // through the other objects.
  EXPECT_THAT(AudioDevices::processObjectsToExclude({100}), ElementsAre(70));
}

TEST_F(ProcessFamilyTest, AnEmptySetAsksNothing) {
  EXPECT_THAT(AudioDevices::processObjectsToExclude({}), IsEmpty());
  // The early return means neither the HAL nor the process table is consulted.
  EXPECT_EQ(hal_->propertyQueryCount(), 0u);
  EXPECT_EQ(table_->lookups, 0);
}

TEST_F(ProcessFamilyTest, AnUnreadableListGivesNothing) {
  const auto list = kAudioHardwarePropertyProcessObjectList;
  const std::function<void(SimHal&)> faults[] = {
      [&](SimHal& h) {
        h.failPropertySize(kAudioObjectSystemObject, list, kAudioHardwareUnspecifiedError);
      },
      [&](SimHal& h) { h.reportPropertySize(kAudioObjectSystemObject, list, 3); },
      [&](SimHal& h) {
        h.failPropertyRead(kAudioObjectSystemObject, list, kAudioHardwareUnspecifiedError);
      },
  };
  for (const auto& fault : faults) {
    // SetUp is rerun so each fault starts from a new HAL and table, without the previous fault.
    SetUp();
    fault(*hal_);
    EXPECT_THAT(AudioDevices::processObjectsToExclude({100}), IsEmpty());
  }
}

// ---- ancestry ------------------------------------------------------------------------

TEST(ProcessAncestry, StopsAtTheSetTheRootOrAnUnreadableRecord) {
  platform::sim::TestEnvironment env;
  auto table = std::make_shared<TableOfProcesses>();
  // 12 names itself as parent, and 13's parent 99 has no record.
  table->parents = {{10, 1}, {11, 10}, {12, 12}, {13, 99}};
  installProcessTable(table);
  // PID 1 is below the floor, so with an empty set the walk stops without a lookup.
  EXPECT_FALSE(AudioDevices::isSelfOrDescendant(1, {}));
  // PID 0 is not in {5} and is below the floor, so the answer is false without a lookup.
  EXPECT_FALSE(AudioDevices::isSelfOrDescendant(0, {5}));
  table->lookups = 0;
  EXPECT_TRUE(AudioDevices::isSelfOrDescendant(11, {11}));
  EXPECT_EQ(table->lookups, 0);  // a listed PID needs no record
  EXPECT_TRUE(AudioDevices::isSelfOrDescendant(11, {10}));
  // The walk goes 11 → 10 → 1, and 1 matches the set before the floor check can stop it.
  EXPECT_TRUE(AudioDevices::isSelfOrDescendant(11, {1}));   // launchd is tested, not asked
  EXPECT_FALSE(AudioDevices::isSelfOrDescendant(12, {1}));  // its own parent
  EXPECT_FALSE(AudioDevices::isSelfOrDescendant(13, {1}));  // parent 99 has no record
}

TEST(ProcessAncestry, RecognisesAtMostFifteenGenerationsBelowTheListedAncestor) {
  platform::sim::TestEnvironment env;
  // A chain 1000 ← 1001 ← ... ← 1020, each the parent of the next.
  auto table = std::make_shared<TableOfProcesses>();
  // The chain gives 1020 → 1019 → … → 1000 → 1.
  for (pid_t pid = 1001; pid <= 1020; ++pid) table->parents[pid] = pid - 1;
  table->parents[1000] = 1;
  installProcessTable(table);
  // Fifteen lookups take 1015 to 1000, which is in the set. From 1016, the 16th lookup ends the
  // walk at 1001.
  EXPECT_TRUE(AudioDevices::isSelfOrDescendant(1015, {1000}));   // 15 generations below
  EXPECT_FALSE(AudioDevices::isSelfOrDescendant(1016, {1000}));  // 16
  EXPECT_FALSE(AudioDevices::isSelfOrDescendant(1020, {1000}));
  table->lookups = 0;
  EXPECT_FALSE(AudioDevices::isSelfOrDescendant(1020, {1}));
  // Starting from 1020, 16 lookups reach down to 1004, and the 16th exceeds the step bound, well
  // before 1.
  EXPECT_EQ(table->lookups, 16);  // the bound on kernel lookups
}

// Starts `sh`, which starts a `sleep` and reports its PID: a child and a
// grandchild of this test.
struct Family {
  pid_t child = 0;
  pid_t grandchild = 0;

  Family() {
    int fds[2];
    // If the pipe fails, both PIDs stay 0 and the test's ASSERT_GT stops it.
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The shell's stdout goes into the pipe, so its echo of $! (the background sleep's PID)
    // arrives here.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // wait keeps sh alive as the sleep's parent, so the child → grandchild link holds while the
    // test runs.
    const char* argv[] = {"/bin/sh", "-c", "sleep 60 & echo $!; wait", nullptr};
    posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The write end is closed here so the read loop sees end of file if the shell exits without
    // printing.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (!line.empty()) grandchild = std::stoi(line);
  }
  ~Family() {
    // The grandchild is killed first, because once the shell dies it would be reparented.
    if (grandchild > 0) kill(grandchild, SIGKILL);
    if (child > 0) {
      kill(child, SIGKILL);
      // The child is reaped so no zombie outlives the test.
      waitpid(child, nullptr, 0);
    }
  }
};

TEST(ProcessAncestry, RecognisesRealChildrenAndGrandchildren) {
  platform::sim::TestEnvironment env;
  // Real kernel records are read here, not the scripted map.
  installProcessTable(std::make_shared<platform::linux_os::ProcProcessTable>());
  Family family;
  ASSERT_GT(family.child, 0);
  ASSERT_GT(family.grandchild, 0);
  const pid_t self = getpid();
  EXPECT_TRUE(AudioDevices::isSelfOrDescendant(family.child, {self}));
  EXPECT_TRUE(AudioDevices::isSelfOrDescendant(family.grandchild, {self}));
  EXPECT_TRUE(AudioDevices::isSelfOrDescendant(family.grandchild, {family.child}));
  // Ancestry runs one way only: this process is the child's parent, not its descendant.
  EXPECT_FALSE(AudioDevices::isSelfOrDescendant(self, {family.child}));
  EXPECT_FALSE(AudioDevices::isSelfOrDescendant(family.child, {family.grandchild}));

  // The same family seen through Core Audio's process objects.
  env.install(SimHal::Builder()
                  .process(80)
                  .pid(family.grandchild)
                  .process(81)
                  .pid(getppid())
                  .process(82)
                  .pid(family.child)
                  .build());
  EXPECT_THAT(AudioDevices::processObjectsToExclude({self}), ElementsAre(80, 82));
}

}  // namespace
