/*
 * Tests the simulated HAL against a small world built by machine(): a mic, speakers and one
 * running process. The tests cover property answers and their fault knobs, listener blocks run on
 * their queue, and a tap, aggregate and I/O callback stack driven in virtual time. SimHalRuntime
 * supplies the virtual clock, the HAL and a listener queue. SimHalStack::build() creates the tap,
 * the aggregate around it and a callback that records each cycle into cycles under m. Tests start
 * the device, advance virtual time, and compare cycle counts, timestamps and samples with the
 * 512-frame, 48 kHz cadence and the call journal.
 */
#include "audio-helper/platform/sim/sim_hal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/platform/host_clock.h"

namespace {

using namespace platform;
using platform::sim::DeliveryShape;
using platform::sim::HalCall;
using platform::sim::SimHal;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr AudioObjectID kMic = 40;
constexpr AudioObjectID kSpeakers = 41;

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The mic has one input stream and the speakers one output stream at 44100 Hz. Process object 70
// is running output and nothing else.
std::shared_ptr<SimHal> machine() {
  return SimHal::Builder()
      .device(kMic)
      .uid("BuiltInMicrophoneDevice")
      .name("MacBook Pro Microphone")
      .transport(kAudioDeviceTransportTypeBuiltIn)
      .inputs({1})
      .device(kSpeakers)
      .uid("BuiltInSpeakerDevice")
      .transport(kAudioDeviceTransportTypeBuiltIn)
      .rate(44100)
      .outputs({2})
      .defaultInput(kMic)
      .defaultOutput(kSpeakers)
      .process(70)
      .pid(4242)
      .bundleID("us.zoom.xos")
      .runningOutput()
      .build();
}

// ---- properties ------------------------------------------------------------

TEST(SimHalProperties, AnswerFromTheWorldWithThePlatformsStatuses) {
  auto hal = machine();
  // Reads a 4-byte property and passes its status out through the reference, so each call
  // overwrites status.
  auto u32 = [&](AudioObjectID object, AudioObjectPropertyAddress address, OSStatus& status) {
    std::uint32_t value = 0, size = sizeof value;
    status = hal->getPropertyData(object, address, size, &value);
    return value;
  };
  OSStatus status = 0;
  EXPECT_EQ(u32(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice), status),
            kMic);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(u32(kSpeakers, global(kAudioDevicePropertyTransportType), status),
            kAudioDeviceTransportTypeBuiltIn);
  EXPECT_EQ(u32(70, global(kAudioProcessPropertyPID), status), 4242u);
  EXPECT_EQ(u32(70, global(kAudioProcessPropertyIsRunningOutput), status), 1u);
  EXPECT_EQ(u32(70, global(kAudioProcessPropertyIsRunningInput), status), 0u);

  // Strict about scope and element, and about what exists.
  u32(kSpeakers, {kAudioDevicePropertyTransportType, kAudioDevicePropertyScopeOutput, 0}, status);
  EXPECT_EQ(status, kAudioHardwareUnknownPropertyError);
  u32(kSpeakers, {kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 1}, status);
  EXPECT_EQ(status, kAudioHardwareUnknownPropertyError);
  u32(999, global(kAudioDevicePropertyTransportType), status);
  EXPECT_EQ(status, kAudioHardwareBadObjectError);
  EXPECT_FALSE(hal->hasProperty(kMic, global(kAudioAggregateDevicePropertyFullSubDeviceList)));

  // A fixed-size value does not fit a smaller block.
  std::uint16_t small = 0;
  std::uint32_t size = sizeof small;
  EXPECT_EQ(hal->getPropertyData(kMic, global(kAudioDevicePropertyNominalSampleRate), size, &small),
            kAudioHardwareBadPropertySizeError);

  // Strings come as references of 8 bytes.
  StringRef uid;
  size = kStringRefSize;
  EXPECT_EQ(hal->getPropertyData(kMic, global(kAudioDevicePropertyDeviceUID), size, uid), 0);
  EXPECT_EQ(uid, "BuiltInMicrophoneDevice");
  EXPECT_EQ(hal->getPropertyDataSize(kMic, global(kAudioObjectPropertyName), size), 0);
  EXPECT_EQ(size, kStringRefSize);
  StringRef none;
  size = kStringRefSize;
  // A process property asked of a device is unknown there.
  EXPECT_EQ(hal->getPropertyData(kSpeakers, global(kAudioProcessPropertyBundleID), size, none),
            kAudioHardwareUnknownPropertyError);

  // Stream configuration and streams per direction.
  const AudioObjectPropertyAddress inputConfig{kAudioDevicePropertyStreamConfiguration,
                                               kAudioDevicePropertyScopeInput, 0};
  EXPECT_EQ(hal->getPropertyDataSize(kMic, inputConfig, size), 0);
  // The mic's single input stream gives a buffer list of one buffer; the speakers have no input,
  // so theirs has zero.
  EXPECT_EQ(size, audioBufferListSize(1));
  EXPECT_EQ(hal->getPropertyDataSize(kSpeakers, inputConfig, size), 0);
  EXPECT_EQ(size, audioBufferListSize(0));
  EXPECT_EQ(hal->getPropertyDataSize(
                kSpeakers, {kAudioDevicePropertyStreams, kAudioDevicePropertyScopeOutput, 0}, size),
            0);
  EXPECT_EQ(size, 4u);

  // A list fills what the caller's block holds, in whole items.
  std::uint32_t devices[4] = {};
  // Six bytes hold one whole 4-byte device ID. Only kMic is written, size comes back as 4, and
  // devices[1] keeps its 0.
  size = 6;
  EXPECT_EQ(hal->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices),
                                 size, devices),
            0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(devices[0], kMic);
  EXPECT_EQ(devices[1], 0u);
}

TEST(SimHalProperties, KnobsFailShrinkZeroOrRemoveAProperty) {
  auto hal = machine();
  const auto rate = global(kAudioDevicePropertyNominalSampleRate);
  double value = 0;
  std::uint32_t size = sizeof value;

  // kEveryObject makes the fault hit the speakers too.
  hal->failPropertyRead(sim::kEveryObject, kAudioDevicePropertyNominalSampleRate,
                        kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hal->getPropertyData(kSpeakers, rate, size, &value),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hal->getPropertyDataSize(kSpeakers, rate, size), 0);  // only reads fail

  hal->clearFaults();
  // Overrides only the size answer; the value itself is unchanged.
  hal->reportPropertySize(kMic, kAudioDevicePropertyNominalSampleRate, 3);
  EXPECT_EQ(hal->getPropertyDataSize(kMic, rate, size), 0);
  EXPECT_EQ(size, 3u);

  hal->answerZero(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  // Starts at 99 so the test shows the zero answer really overwrote it.
  AudioObjectID device = 99;
  size = sizeof device;
  EXPECT_EQ(hal->getPropertyData(kAudioObjectSystemObject,
                                 global(kAudioHardwarePropertyDefaultOutputDevice), size, &device),
            0);
  EXPECT_EQ(device, 0u);

  hal->removeProperty(kMic, kAudioDevicePropertyNominalSampleRate);
  EXPECT_FALSE(hal->hasProperty(kMic, rate));
  size = sizeof value;
  EXPECT_EQ(hal->getPropertyData(kMic, rate, size, &value), kAudioHardwareUnknownPropertyError);
  EXPECT_TRUE(hal->hasProperty(kSpeakers, rate));
  // Seven queries since machine(): the two calls at 420 and 422, and those at 426, 432, 438, 440
  // and 441. hasProperty counts as a query too.
  EXPECT_EQ(hal->propertyQueryCount(), 7u);
}

// ---- listeners ----------------------------------------------------------------

class SimHalRuntime : public ::testing::Test {
 protected:
  // Declared first, so it is constructed before the HAL and queue are built.
  dispatch::VirtualTime vt;
  std::shared_ptr<SimHal> hal = machine();
  dispatch::QueuePtr queue = dispatch::makeSerialQueue("test.listeners");
};

TEST_F(SimHalRuntime, ListenersRunOnTheirQueueWhenTheWorldChanges) {
  std::mutex m;
  std::vector<AudioObjectPropertySelector> heard;
  bool onQueue = true;
  // onQueue is ANDed, so a single callback off the queue, or one carrying more than one address,
  // fails the test.
  auto block = makePropertyListenerBlock(
      [&](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
        std::lock_guard<std::mutex> g(m);
        onQueue = onQueue && queue->isCurrent() && count == 1;
        heard.push_back(addresses[0].mSelector);
      });
  const auto dOut = global(kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_EQ(hal->addPropertyListenerBlock(kAudioObjectSystemObject, dOut, queue, block), 0);
  ASSERT_EQ(
      hal->addPropertyListenerBlock(kSpeakers, global(kAudioDeviceProcessorOverload), queue, block),
      0);
  EXPECT_EQ(hal->listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
            1u);
  EXPECT_EQ(hal->listeners()[0].queueLabel, "test.listeners");

  // Five triggers give three callbacks: the first change, the overload on the speakers and the
  // explicit notify.
  hal->setDefaultOutputDevice(kMic);
  hal->setDefaultOutputDevice(kMic);  // no change, no call
  hal->reportOverload(kSpeakers);
  hal->reportOverload(kMic);  // nobody listens there
  hal->notifyPropertyChanged(kAudioObjectSystemObject, dOut);
  // Listener blocks run only when virtual time drains the queue.
  vt.runUntilIdle();
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(onQueue);
    EXPECT_THAT(
        heard, ElementsAre(kAudioHardwarePropertyDefaultOutputDevice, kAudioDeviceProcessorOverload,
                           kAudioHardwarePropertyDefaultOutputDevice));
  }

  // Removal needs the very block; a look-alike removes nothing.
  auto lookAlike =
      makePropertyListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
  // Removal is matched by block identity, not behaviour.
  EXPECT_EQ(hal->removePropertyListenerBlock(kAudioObjectSystemObject, dOut, queue, lookAlike),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hal->removePropertyListenerBlock(kAudioObjectSystemObject, dOut, queue, block), 0);
  hal->setDefaultOutputDevice(kSpeakers);
  vt.runUntilIdle();
  std::lock_guard<std::mutex> g(m);
  // Still three: the default-output listener is gone, and only the overload listener remains.
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(hal->listeners().size(), 1u);
}

TEST_F(SimHalRuntime, ListenerRegistrationCanBeRefusedOrFindNoProperty) {
  auto block = makePropertyListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
  hal->refuseListener(kMic, kAudioDevicePropertyNominalSampleRate,
                      kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hal->addPropertyListenerBlock(kMic, global(kAudioDevicePropertyNominalSampleRate),
                                          queue, block),
            kAudioHardwareIllegalOperationError);
  // A removed property cannot be listened to.
  hal->removeProperty(kMic, kAudioDeviceProcessorOverload);
  EXPECT_EQ(
      hal->addPropertyListenerBlock(kMic, global(kAudioDeviceProcessorOverload), queue, block),
      kAudioHardwareUnknownPropertyError);
  EXPECT_THAT(hal->listeners(), IsEmpty());
}

// ---- taps, aggregates and I/O ---------------------------------------------------------

struct Cycle {
  std::uint64_t nowHost = 0;
  std::uint64_t inputHost = 0;
  std::uint32_t flags = 0;
  std::uint32_t buffers = 0;
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;
  float firstSample = 0;
  // Index 3 of interleaved stereo floats is frame 1's right channel.
  float secondFrameRight = 0;
  bool onQueue = false;
};

class SimHalStack : public SimHalRuntime {
 protected:
  // A tap of everything but process 70, the aggregate around it and an I/O
  // callback recording each cycle.
  void build() {
    // The tap excludes process object 70 and is flagged exclusive.
    auto description = CATapDescription::stereoGlobalTapButExcludeProcesses({70});
    description.name = "System Audio";
    description.isPrivate = true;
    ASSERT_EQ(hal->createProcessTap(description, tap), 0);
    // The aggregate names its tap by the tap description's uuid; auto-start is off.
    nlohmann::json aggregateDescription = {
        {kAudioAggregateDeviceNameKey, "System Audio"},
        {kAudioAggregateDeviceUIDKey, "com.example.aggregate." + newUUIDString()},
        {kAudioAggregateDeviceIsPrivateKey, true},
        {kAudioAggregateDeviceTapAutoStartKey, false},
        {kAudioAggregateDeviceTapListKey,
         {{{kAudioSubTapUIDKey, description.uuid}, {kAudioSubTapDriftCompensationKey, true}}}},
    };
    ASSERT_EQ(hal->createAggregateDevice(aggregateDescription, aggregate), 0);
    ASSERT_EQ(hal->createIOProcIDWithBlock(
                  proc, aggregate, samples,
                  [this](const AudioTimeStamp* now, const AudioBufferList* input,
                         const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*) {
                    Cycle c;
                    c.nowHost = now->mHostTime;
                    c.inputHost = inputTime->mHostTime;
                    c.flags = inputTime->mFlags;
                    c.buffers = input->mNumberBuffers;
                    c.onQueue = samples->isCurrent();
                    if (c.buffers > 0) {
                      const AudioBuffer& b = input->buffers()[0];
                      c.channels = b.mNumberChannels;
                      c.bytes = b.mDataByteSize;
                      if (b.mData) {
                        c.firstSample = static_cast<const float*>(b.mData)[0];
                        c.secondFrameRight = static_cast<const float*>(b.mData)[3];
                      }
                    }
                    // The block runs on the samples queue, so appending needs m.
                    std::lock_guard<std::mutex> g(m);
                    cycles.push_back(c);
                  }),
              0);
  }
  std::size_t cycleCount() {
    std::lock_guard<std::mutex> g(m);
    return cycles.size();
  }

  dispatch::QueuePtr samples = dispatch::makeSerialQueue("test.samples");
  AudioObjectID tap = 0;
  AudioObjectID aggregate = 0;
  AudioDeviceIOProcID proc = kNullIOProcID;
  std::mutex m;
  std::vector<Cycle> cycles;
};

TEST_F(SimHalStack, AStartedAggregateDeliversTheTapAtItsCadenceInVirtualTime) {
  // Frame number as the sample, plus 0.5 on the right channel.
  hal->setSystemSignal([](std::uint64_t frame, std::uint32_t channel) {
    return float(frame) + (channel ? 0.5f : 0.0f);
  });
  build();
  // The tap and the aggregate are what the descriptions asked for.
  ASSERT_EQ(hal->liveTaps().size(), 1u);
  EXPECT_EQ(hal->liveTaps()[0].description.name, "System Audio");
  EXPECT_TRUE(hal->liveTaps()[0].description.exclusive);
  auto aggregates = hal->liveAggregates();
  ASSERT_EQ(aggregates.size(), 1u);
  EXPECT_EQ(aggregates[0].taps, std::vector<AudioObjectID>{tap});
  EXPECT_TRUE(hal->hasProperty(aggregate, global(kAudioAggregateDevicePropertyFullSubDeviceList)));
  AudioStreamBasicDescription format;
  std::uint32_t size = sizeof format;
  ASSERT_EQ(hal->getPropertyData(tap, global(kAudioTapPropertyFormat), size, &format), 0);
  // The tap's format is 48 kHz stereo float even though the speakers run at 44100.
  EXPECT_EQ(format, floatPCMFormat(48000, 2));

  const dispatch::Time startedAt = dispatch::now();
  ASSERT_EQ(hal->deviceStart(aggregate, proc), 0);
  vt.fastForwardBy(std::chrono::seconds(1));
  // 512 frames at 48 kHz: a cycle every 10.667 ms, 93 in the first second.
  ASSERT_EQ(cycleCount(), 93u);
  {
    std::lock_guard<std::mutex> g(m);
    // 512 / 48000 s is 10,666,666.67 ns, rounded to 10,666,667. Cycle 93 falls at about 992 ms and
    // cycle 94 at about 1003 ms.
    const std::uint64_t period = 10'666'667;
    for (std::size_t i = 0; i < cycles.size(); ++i) {
      const Cycle& c = cycles[i];
      EXPECT_TRUE(c.onQueue);
      EXPECT_EQ(c.nowHost, startedAt + (i + 1) * period);
      // The input time lies one period before the cycle's own time.
      EXPECT_EQ(c.inputHost, c.nowHost - period);
      EXPECT_EQ(c.flags, kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid);
      EXPECT_EQ(c.buffers, 1u);
      EXPECT_EQ(c.channels, 2u);
      // 512 frames × 2 channels × 4 bytes = 4096.
      EXPECT_EQ(c.bytes, 512u * 8);
      // Cycle i starts at frame i × 512, so its second frame's right sample is i × 512 + 1.5.
      EXPECT_EQ(c.firstSample, float(i * 512));
      EXPECT_EQ(c.secondFrameRight, float(i * 512 + 1) + 0.5f);
    }
  }

  EXPECT_EQ(hal->deviceStop(aggregate, proc), 0);
  vt.fastForwardBy(std::chrono::seconds(1));
  // No cycles arrive after deviceStop.
  EXPECT_EQ(cycleCount(), 93u);
  EXPECT_EQ(hal->destroyIOProcID(aggregate, proc), 0);
  EXPECT_EQ(hal->destroyAggregateDevice(aggregate), 0);
  EXPECT_EQ(hal->destroyProcessTap(tap), 0);
  const std::string a = std::to_string(aggregate), t = std::to_string(tap);
  // The first I/O callback gets ID 1.
  EXPECT_THAT(hal->journal(), ElementsAre("createProcessTap " + t, "createAggregateDevice " + a,
                                          "createIOProcID " + a + "/1", "deviceStart " + a + "/1",
                                          "deviceStop " + a + "/1", "destroyIOProcID " + a + "/1",
                                          "destroyAggregateDevice " + a, "destroyProcessTap " + t));
  EXPECT_THAT(hal->liveTaps(), IsEmpty());
  EXPECT_THAT(hal->liveAggregates(), IsEmpty());
  EXPECT_EQ(hal->tapsEverCreated().size(), 1u);
}

TEST_F(SimHalStack, ATapHearsTheMachineButNotTheProcessesItLeavesOut) {
  // A signal that returns the same level for every frame and channel.
  auto level = [](float value) { return [value](std::uint64_t, std::uint32_t) { return value; }; };
  hal->setSystemSignal(level(1));
  hal->setProcessOutput(70, level(10));
  sim::SimProcess music;
  music.id = 71;
  music.pid = 5151;
  music.runningOutput = true;
  music.output = level(100);
  hal->addProcess(music);
  build();  // leaves out process object 70
  ASSERT_EQ(hal->deviceStart(aggregate, proc), 0);
  vt.fastForwardBy(std::chrono::milliseconds(11));
  ASSERT_EQ(cycleCount(), 1u);
  std::lock_guard<std::mutex> g(m);
  // System 1 plus process 71's 100; process 70's 10 is excluded by the tap.
  EXPECT_EQ(cycles[0].firstSample, 101.0f);
}

TEST_F(SimHalStack, CallKnobsFailOrYieldNothingForAGivenNumberOfCalls) {
  hal->failCall(HalCall::createProcessTap, kAudioHardwareIllegalOperationError, 1);
  AudioObjectID id = 0;
  auto description = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  EXPECT_EQ(hal->createProcessTap(description, id), kAudioHardwareIllegalOperationError);
  // A failed creation leaves the out-ID untouched.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(hal->createProcessTap(description, id), 0);
  EXPECT_NE(id, 0u);

  hal->succeedWithNothing(HalCall::createAggregateDevice);
  AudioObjectID device = 0;
  EXPECT_EQ(hal->createAggregateDevice({{kAudioAggregateDeviceUIDKey, "x"}}, device), 0);
  EXPECT_EQ(device, 0u);
  hal->succeedWithNothing(HalCall::createIOProcID, 1);
  AudioDeviceIOProcID nothing = kNullIOProcID;
  EXPECT_EQ(hal->createIOProcIDWithBlock(nothing, kMic, samples, [](auto...) {}), 0);
  EXPECT_EQ(nothing, kNullIOProcID);
  // The failed creation prints no object. The nothing-returning IOProc prints the device and a 0
  // proc ID.
  EXPECT_THAT(hal->journal(), ElementsAre("createProcessTap failed 1852797029 ('nope')",
                                          "createProcessTap " + std::to_string(id),
                                          "createAggregateDevice 0", "createIOProcID 40/0"));
}

TEST_F(SimHalStack, AnAggregateUIDNamesOneDevice) {
  nlohmann::json description = {{kAudioAggregateDeviceUIDKey, "same"}};
  AudioObjectID first = 0, second = 0;
  EXPECT_EQ(hal->createAggregateDevice(description, first), 0);
  // A second aggregate with the same UID is refused and its out-ID stays 0.
  EXPECT_EQ(hal->createAggregateDevice(description, second), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(second, 0u);
  // kMic exists but is not an aggregate.
  EXPECT_EQ(hal->destroyAggregateDevice(kMic), kAudioHardwareBadDeviceError);  // not ours
}

TEST_F(SimHalStack, DeliveryCanStallAndResumeAndLoseItsHostTime) {
  build();
  hal->failCall(HalCall::deviceStart, kAudioHardwareUnspecifiedError, 1);
  EXPECT_EQ(hal->deviceStart(aggregate, proc), kAudioHardwareUnspecifiedError);
  vt.fastForwardBy(std::chrono::milliseconds(100));
  EXPECT_EQ(cycleCount(), 0u);

  ASSERT_EQ(hal->deviceStart(aggregate, proc), 0);
  vt.fastForwardBy(std::chrono::milliseconds(100));
  // 100 ms / 10.667 ms = 9.375, so nine cycles.
  EXPECT_EQ(cycleCount(), 9u);
  hal->stopDelivering(aggregate);
  vt.fastForwardBy(std::chrono::seconds(10));
  EXPECT_EQ(cycleCount(), 9u);
  // Stalling delivery leaves the callback marked started.
  EXPECT_TRUE(hal->ioProcs()[0].started);
  DeliveryShape shape;
  shape.hostTimeValid = false;
  // Clearing hostTimeValid drops the host-time flag, and firstBufferBytes overrides the first
  // buffer's byte size.
  shape.firstBufferBytes = 3;
  hal->setDelivery(aggregate, shape);
  hal->resumeDelivering(aggregate);
  vt.fastForwardBy(std::chrono::milliseconds(11));
  ASSERT_EQ(cycleCount(), 10u);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(cycles.back().flags, kAudioTimeStampSampleTimeValid);
  EXPECT_EQ(cycles.back().bytes, 3u);
}

TEST_F(SimHalStack, DestroyingTheAggregateEndsItsCallbacks) {
  build();
  ASSERT_EQ(hal->deviceStart(aggregate, proc), 0);
  vt.fastForwardBy(std::chrono::milliseconds(50));
  const std::size_t before = cycleCount();
  EXPECT_GT(before, 0u);
  // Destroying the aggregate removes its callbacks, so a later stop gets the bad-device error.
  EXPECT_EQ(hal->destroyAggregateDevice(aggregate), 0);
  vt.fastForwardBy(std::chrono::seconds(1));
  EXPECT_EQ(cycleCount(), before);
  EXPECT_THAT(hal->ioProcs(), IsEmpty());
  EXPECT_EQ(hal->deviceStop(aggregate, proc), kAudioHardwareBadDeviceError);
}

TEST_F(SimHalStack, AGatedCallHangsItsCallerUntilReleased) {
  build();
  auto gate = std::make_shared<dispatch::Latch>();
  hal->gateCall(HalCall::deviceStart, gate);
  auto control = dispatch::makeSerialQueue("test.control");
  std::atomic<bool> returned{false};
  control->async([&] {
    hal->deviceStart(aggregate, proc);
    returned = true;
  });
  vt.fastForwardBy(std::chrono::seconds(30));  // a parked caller holds no virtual time
  EXPECT_FALSE(returned);
  EXPECT_EQ(cycleCount(), 0u);
  gate->release();
  vt.runUntilIdle();
  EXPECT_TRUE(returned);
  // Starting only completes on release, so the first cycle comes one period after that.
  vt.fastForwardBy(std::chrono::milliseconds(11));
  EXPECT_EQ(cycleCount(), 1u);
}

TEST_F(SimHalStack, ALiftedGateLetsLaterCallsThroughWhileEarlierOnesStillWait) {
  build();
  auto gate = std::make_shared<dispatch::Latch>();
  hal->gateCall(HalCall::deviceStop, gate);
  auto first = dispatch::makeSerialQueue("test.first");
  std::atomic<bool> firstReturned{false};
  first->async([&] {
    hal->deviceStop(aggregate, proc);
    firstReturned = true;
  });
  vt.runUntilIdle();
  // Ungating erases the map entry; the parked caller already holds the latch and keeps waiting
  // until release.
  hal->ungateCall(HalCall::deviceStop);
  EXPECT_EQ(hal->deviceStop(aggregate, proc), 0);  // not held
  EXPECT_FALSE(firstReturned);
  gate->release();
  vt.runUntilIdle();
  EXPECT_TRUE(firstReturned);
}

TEST_F(SimHalStack, AggregatesMadeAfterTheKnobCycleAtTheirNewLength) {
  hal->setAggregateBufferFrames(4800);
  build();
  ASSERT_EQ(hal->deviceStart(aggregate, proc), 0);
  vt.fastForwardBy(std::chrono::seconds(1));
  EXPECT_EQ(cycleCount(), 10u);  // 4800 frames at 48 kHz: one every 100 ms
}

// A device that wakes every 100 ms delivers its first 10.667 ms cycle on
// time and the others nine or ten at a time, each with the sample and host
// times it would have had alone.
TEST_F(SimHalStack, AWakeIntervalDeliversTheCyclesThatFellDueTogether) {
  hal->setSystemSignal([](std::uint64_t frame, std::uint32_t) { return float(frame); });
  hal->setWakeInterval(std::chrono::milliseconds(100));
  build();
  const dispatch::Time grid = 100'000'000;
  // Aligns the clock to a whole 100 ms so that the wakes fall on that grid.
  vt.fastForwardTo((dispatch::now() / grid + 1) * grid);  // the wakes come at whole 100 ms
  const dispatch::Time startedAt = dispatch::now();
  ASSERT_EQ(hal->deviceStart(aggregate, proc), 0);
  vt.fastForwardBy(std::chrono::milliseconds(10));
  EXPECT_EQ(cycleCount(), 0u);
  vt.fastForwardBy(std::chrono::milliseconds(1));
  EXPECT_EQ(cycleCount(), 1u);  // the first cycle is on time
  vt.fastForwardBy(std::chrono::milliseconds(88));
  EXPECT_EQ(cycleCount(), 1u);  // nine cycles are due, but the device sleeps
  // The wake at 100 ms delivers cycles 2 to 9, which are due by 96 ms; cycle 10 falls at 106.7 ms.
  vt.fastForwardBy(std::chrono::milliseconds(1));
  EXPECT_EQ(cycleCount(), 9u);
  vt.fastForwardBy(std::chrono::milliseconds(900));
  // Cycle 93, due at about 992 ms, is delivered at the wake at 1000 ms.
  ASSERT_EQ(cycleCount(), 93u);  // every cycle due in the first second
  std::lock_guard<std::mutex> g(m);
  const std::uint64_t period = 10'666'667;
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    EXPECT_EQ(cycles[i].nowHost, startedAt + (i + 1) * period) << i;
    EXPECT_EQ(cycles[i].inputHost, cycles[i].nowHost - period) << i;
    EXPECT_EQ(cycles[i].firstSample, float(i * 512)) << i;
  }
}

TEST_F(SimHalStack, StopFromAnotherThreadWaitsForTheCycleUnderWay) {
  // The block takes a while (real time); stop must not return while it runs.
  std::atomic<int> inBlock{0};
  std::atomic<bool> overlapAfterStop{false};
  std::atomic<bool> stopped{false};
  AudioDeviceIOProcID slow = kNullIOProcID;
  ASSERT_EQ(hal->createIOProcIDWithBlock(slow, kMic, samples,
                                         [&](auto...) {
                                           inBlock = 1;
                                           for (int i = 0; i < 100; ++i) std::this_thread::yield();
                                           if (stopped) overlapAfterStop = true;
                                           inBlock = 0;
                                         }),
            0);
  ASSERT_EQ(hal->deviceStart(kMic, slow), 0);
  // Auto-advance lets virtual time move while this thread spins in real time.
  vt.startAutoAdvance();
  while (hal->ioProcs()[0].cycles < 3) std::this_thread::yield();
  EXPECT_EQ(hal->deviceStop(kMic, slow), 0);
  // Set only after deviceStop returns, so any block that sees it ran after the stop.
  stopped = true;
  vt.stopAutoAdvance();
  vt.runUntilIdle();
  EXPECT_FALSE(overlapAfterStop);
}

}  // namespace
