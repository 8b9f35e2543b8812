/*
 * Tests DeviceWatch against a simulated Core Audio machine and simulated time. Each test builds a
 * world, starts the watch through the fixture and drives property changes and overload reports. It
 * then checks three things: the diagnostic lines read back from a pipe, the listeners the
 * simulated HAL holds, and the facts the watch reports. Running simulated time until idle delivers
 * posted queue work, and fast-forwarding also crosses throttle windows and summary minutes.
 */
#include "audio-helper/audio/device-watch/device_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "audio-helper/output/test_capture.h"
#include "audio-helper/output/test_pipe.h"
#include "audio-helper/platform/sim/test_environment.h"

namespace {

using namespace platform;
using platform::sim::HalCall;
using platform::sim::SimHal;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Object IDs of the four simulated devices; tests pass 0 instead to leave a role with no default
// device.
constexpr AudioObjectID kMic = 40;
constexpr AudioObjectID kSpeakers = 41;
constexpr AudioObjectID kHeadphones = 42;
constexpr AudioObjectID kHeadset = 43;

// Must match DeviceWatch::kCapSuffix exactly, since lines are compared as whole strings.
const std::string kCap = " (потолок строк этого вида, дальше молчу)";

// Built-in microphone and speakers (default), USB headphones and a
// Bluetooth headset (not default).
SimHal::Builder machine() {
  // The default devices have different rates, 48000 for the microphone and 44100 for the speakers,
  // so each expected line shows whose facts were read.
  SimHal::Builder b;
  b.device(kMic)
      .transport(kAudioDeviceTransportTypeBuiltIn)
      .rate(48000)
      .inputs({1})
      .device(kSpeakers)
      .transport(kAudioDeviceTransportTypeBuiltIn)
      .rate(44100)
      .outputs({2})
      .device(kHeadphones)
      .transport(kAudioDeviceTransportTypeUSB)
      .rate(48000)
      .outputs({2})
      .device(kHeadset)
      .transport(kAudioDeviceTransportTypeBluetooth)
      .rate(16000)
      .inputs({1})
      .defaultInput(kMic)
      .defaultOutput(kSpeakers);
  return b;
}

class DeviceWatchTest : public ::testing::Test {
 protected:
  // Stops the watch and runs the simulated queue so the posted removal finishes before the watch
  // is dropped. Tests also call it by hand to reuse the fixture, and a repeated call only drains
  // the queue again.
  void TearDown() override {
    if (watch) watch->stop();
    env.time().runUntilIdle();
    watch.reset();
  }

  // Installs the world, creates the watch and starts it.
  void startWith(std::shared_ptr<SimHal> world) {
    hal = std::move(world);
    env.install(hal);
    watch = std::make_shared<DeviceWatch>(diag);
    watch->start();
    // Runs start's posted body, so registration and the start line are done when this returns.
    env.time().runUntilIdle();
  }

  // The diagnostic lines written since the last call, without "# " and
  // the line feed.
  std::vector<std::string> lines() {
    pending_ += pipe.available();
    // rfind gives npos when no line feed has arrived, and npos + 1 wraps to 0, so a partial line
    // stays in pending_.
    const std::size_t complete = pending_.rfind('\n') + 1;  // 0 without a whole line
    const auto out = testing_support::diagnosticLines(pending_.substr(0, complete));
    pending_.erase(0, complete);
    return out;
  }

  // Checks that every listener is on the watch's queue with global scope and main element, and
  // returns object and selector in the order the simulated HAL lists them.
  std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> registered() {
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> out;
    for (const auto& l : hal->listeners()) {
      EXPECT_EQ(l.queueLabel, "audio-helper.device-watch");
      EXPECT_EQ(l.address.mScope, kAudioObjectPropertyScopeGlobal);
      EXPECT_EQ(l.address.mElement, kAudioObjectPropertyElementMain);
      out.emplace_back(l.object, l.address.mSelector);
    }
    return out;
  }

  platform::sim::TestEnvironment env;
  testing_support::TestPipe pipe;
  std::shared_ptr<DiagnosticChannel> diag = std::make_shared<DiagnosticChannel>(pipe.writeEnd());
  std::shared_ptr<SimHal> hal;
  std::shared_ptr<DeviceWatch> watch;
  std::string pending_;
};

// ---- start -------------------------------------------------------------------

TEST_F(DeviceWatchTest, StartWritesWhatItKnowsOfBothDefaultDevices) {
  struct Case {
    const char* what;
    std::function<void(SimHal&)> change;
    const char* line;
  };
  // Each case changes a fresh machine before start. The third makes the transport unreadable
  // (class "other") and sets the rate to 0 (shown as "?"). It also reports a stream configuration
  // size that leaves channels unknown.
  const Case cases[] = {
      {"both devices", [](SimHal&) {},
       "devices at start: input=builtIn deviceRate=48000 output=builtIn outputRate=44100 "
       "outputChannels=2"},
      {"no devices",
       [](SimHal& h) {
         h.setDefaultInputDevice(0);
         h.setDefaultOutputDevice(0);
       },
       "devices at start: input=none deviceRate=? output=none outputRate=? outputChannels=?"},
      {"unreadable output facts",
       [](SimHal& h) {
         h.failPropertyRead(kSpeakers, kAudioDevicePropertyTransportType,
                            kAudioHardwareUnspecifiedError);
         h.setNominalRate(kSpeakers, 0);
         h.reportPropertySize(kSpeakers, kAudioDevicePropertyStreamConfiguration, 16);
       },
       "devices at start: input=builtIn deviceRate=48000 output=other outputRate=? "
       "outputChannels=?"},
  };
  for (const Case& c : cases) {
    auto world = machine().build();
    c.change(*world);
    startWith(world);
    EXPECT_THAT(lines(), ElementsAre(c.line)) << c.what;
    // Stops and drains before the next case, and the following lines() call discards anything left
    // over.
    TearDown();
    lines();
  }
}

TEST_F(DeviceWatchTest, ListensToTheSystemAndToEachRolesDevice) {
  startWith(machine().build());
  // The order follows kRoles and attach: each role's system listener, then its device's rate and
  // overload listeners.
  EXPECT_THAT(
      registered(),
      ElementsAre(std::pair(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
                  std::pair(kMic, kAudioDevicePropertyNominalSampleRate),
                  std::pair(kMic, kAudioDeviceProcessorOverload),
                  std::pair(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
                  std::pair(kSpeakers, kAudioDevicePropertyNominalSampleRate),
                  std::pair(kSpeakers, kAudioDeviceProcessorOverload)));
  EXPECT_EQ(watch->knownInputRate(kMic), "48000");
  EXPECT_EQ(watch->knownInputRate(kHeadset), std::nullopt);
  EXPECT_EQ(watch->knownOutputSummary(), "output=builtIn outputRate=44100 outputChannels=2");

  watch->stop();
  env.time().runUntilIdle();
  // Stop's posted removal has run, so no registration remains.
  EXPECT_THAT(hal->listeners(), IsEmpty());
}

// ---- budgets and throttling ----------------------------------------------------

TEST_F(DeviceWatchTest, TheTwentiethEventLineCarriesTheCapAndNothingFollows) {
  startWith(machine().build());
  lines();
  std::vector<std::string> expected;
  std::int64_t known = 44100;
  // Example: i = 1 writes 44100→40010 and the 40011 change is dropped. Then i = 2 writes
  // 40011→40020, because the facts kept the dropped value.
  for (int i = 1; i <= 21; ++i) {
    const std::int64_t rate = 40000 + 10 * i;
    hal->setNominalRate(kSpeakers, double(rate));
    env.time().runUntilIdle();
    // A second change within the 10 s window is dropped without spending
    // budget (the facts still follow it).
    hal->setNominalRate(kSpeakers, double(rate + 1));
    env.time().runUntilIdle();
    // The twentieth line takes the last events unit and carries the cap; the twenty-first
    // iteration writes nothing.
    if (i <= 20)
      expected.push_back("device rate changed: output " + std::to_string(known) + "→" +
                         std::to_string(rate) + (i == 20 ? kCap : ""));
    known = rate + 1;
    // Ten seconds later the key's window is open again, so only the budget limits the next line.
    env.time().fastForwardBy(seconds(10));
  }
  // The output change shares the spent budget; the overload budget is apart.
  hal->setDefaultOutputDevice(kHeadphones);
  hal->reportOverload(kMic);
  // The tick at sixty seconds writes the microphone's single overload from the separate overload
  // budget, while the output change writes nothing.
  env.time().fastForwardBy(seconds(60));
  expected.push_back("HAL overload за минуту: input 1, output 0");
  EXPECT_EQ(lines(), expected);
  // The facts follow the output change even though its line was refused by the budget.
  EXPECT_EQ(watch->knownOutputSummary(), "output=usb outputRate=48000 outputChannels=2");
}

TEST_F(DeviceWatchTest, LinesOfOneKindAreThrottledForTenSecondsPerKey) {
  startWith(machine().build());
  lines();
  // The first change, at t = 0, is written. Later output changes at t = 5 s and t = 9.999 s are
  // dropped. The microphone's change is under another key, so it is written.
  hal->setNominalRate(kSpeakers, 48000);
  env.time().fastForwardBy(seconds(5));
  hal->setNominalRate(kSpeakers, 96000);  // same key within 10 s: dropped
  hal->setNominalRate(kMic, 44100);       // another key: written
  env.time().fastForwardBy(milliseconds(4999));
  hal->setNominalRate(kSpeakers, 88200);  // still within the window
  env.time().fastForwardBy(milliseconds(1));
  EXPECT_EQ(watch->knownOutputSummary(), "output=builtIn outputRate=88200 outputChannels=2");
  // At t = 10 s the output key's window has passed. The old rate in this line is 88200 because the
  // dropped changes still updated the facts.
  hal->setNominalRate(kSpeakers, 32000);  // 10 s after the first line
  env.time().runUntilIdle();
  EXPECT_THAT(lines(), ElementsAre("device rate changed: output 44100→48000",
                                   "device rate changed: input 48000→44100",
                                   "device rate changed: output 88200→32000"));
}

TEST_F(DeviceWatchTest, TheTwentiethOverloadSummaryCarriesTheCapAndTheStopLineIsSpent) {
  startWith(machine().build());
  lines();
  std::vector<std::string> expected;
  // One output overload per minute: twenty summaries spend the overload budget, the twentieth with
  // the cap, and minute twenty-one writes nothing.
  for (int minute = 1; minute <= 21; ++minute) {
    hal->reportOverload(kSpeakers);
    env.time().fastForwardBy(seconds(60));
    if (minute <= 20)
      expected.push_back(std::string("HAL overload за минуту: input 0, output 1") +
                         (minute == 20 ? kCap : ""));
  }
  hal->reportOverload(kMic);
  env.time().runUntilIdle();
  // The stop line would need an overload unit and none is left, so stop adds no line.
  watch->stop();
  EXPECT_EQ(lines(), expected);
}

// ---- device changes -------------------------------------------------------------

TEST_F(DeviceWatchTest, ADefaultOutputChangeMovesTheListenersAndWritesTheNewFacts) {
  startWith(machine().build());
  lines();
  // Speaker listeners are removed and headphone ones added, six in all: two system listeners and
  // two for each role's device.
  hal->setDefaultOutputDevice(kHeadphones);
  env.time().runUntilIdle();
  EXPECT_EQ(hal->listenerCount(kSpeakers, kAudioDevicePropertyNominalSampleRate), 0u);
  EXPECT_EQ(hal->listenerCount(kSpeakers, kAudioDeviceProcessorOverload), 0u);
  EXPECT_EQ(hal->listenerCount(kHeadphones, kAudioDevicePropertyNominalSampleRate), 1u);
  EXPECT_EQ(hal->listenerCount(kHeadphones, kAudioDeviceProcessorOverload), 1u);
  EXPECT_EQ(hal->listeners().size(), 6u);
  EXPECT_EQ(watch->knownOutputSummary(), "output=usb outputRate=48000 outputChannels=2");

  // The old device is no longer heard; the new one is.
  hal->reportOverload(kSpeakers);
  hal->setNominalRate(kSpeakers, 96000);
  hal->reportOverload(kHeadphones);
  // The summary's "output 2" comes from these two headphone reports alone.
  hal->reportOverload(kHeadphones);
  // A notice without a change of device writes nothing.
  hal->notifyPropertyChanged(kAudioObjectSystemObject,
                             {kAudioHardwarePropertyDefaultOutputDevice,
                              kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
  // Crosses the first summary minute, which writes the overload line.
  env.time().fastForwardBy(seconds(60));
  // A default input change moves the input listeners and writes no line.
  hal->setDefaultInputDevice(kHeadset);
  env.time().runUntilIdle();
  EXPECT_EQ(hal->listenerCount(kMic, kAudioDevicePropertyNominalSampleRate), 0u);
  EXPECT_EQ(hal->listenerCount(kHeadset, kAudioDeviceProcessorOverload), 1u);
  EXPECT_EQ(watch->knownInputRate(kHeadset), "16000");
  EXPECT_EQ(watch->knownInputRate(kMic), std::nullopt);
  // No default output at all.
  hal->setDefaultOutputDevice(0);
  env.time().runUntilIdle();
  // Four listeners remain, the two system ones and the headset's two, and the output facts are
  // cleared.
  EXPECT_EQ(hal->listeners().size(), 4u);
  EXPECT_EQ(watch->knownOutputSummary(), std::nullopt);
  EXPECT_THAT(lines(), ElementsAre("default output changed: output=usb rate=48000 channels=2",
                                   "HAL overload за минуту: input 0, output 2",
                                   "default output changed: output=none rate=? channels=?"));
}

TEST_F(DeviceWatchTest, ARateNoticeWithoutAChangeOrForAFormerDeviceWritesNothing) {
  startWith(machine().build());
  lines();
  // The rate is still 44100, equal to the stored fact, so rateChanged returns without a line.
  hal->notifyPropertyChanged(
      kSpeakers, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                  kAudioObjectPropertyElementMain});
  env.time().runUntilIdle();
  EXPECT_THAT(lines(), IsEmpty());

  // The speakers' rate notice is queued behind the change of default
  // output: hold the change inside its listener removal until then.
  auto gate = std::make_shared<dispatch::Latch>();
  // The gate blocks the removal call inside attach, so the speakers' rate listener is still
  // registered when their rate changes.
  hal->gateCall(HalCall::removePropertyListener, gate);
  hal->setDefaultOutputDevice(kHeadphones);
  hal->setNominalRate(kSpeakers, 96000);
  // After release, the queued rate notice finds the output facts now on the headphones, so
  // rateChanged returns without a line.
  gate->release();
  env.time().runUntilIdle();
  EXPECT_THAT(lines(), ElementsAre("default output changed: output=usb rate=48000 channels=2"));

  // A rate that becomes unknown.
  hal->setNominalRate(kHeadphones, 0);
  // A nominal rate of 0 reads as unknown, so the line shows "?" as the new rate.
  env.time().runUntilIdle();
  EXPECT_THAT(lines(), ElementsAre("device rate changed: output 48000→?"));
}

// ---- stopping ------------------------------------------------------------------------

TEST_F(DeviceWatchTest, StopWritesTheOverloadsSinceTheLastSummaryInWholeSeconds) {
  startWith(machine().build());
  lines();
  hal->reportOverload(kMic);
  hal->reportOverload(kMic);
  // The summary at 60 s writes the two microphone overloads and resets both the count and
  // lastSummaryAt.
  env.time().fastForwardBy(seconds(75));
  hal->reportOverload(kSpeakers);
  env.time().fastForwardBy(milliseconds(44'999));  // 59.999 s after the summary
  watch->stop();
  // The second stop does nothing, and the overload and rate change after it write nothing. The 120
  // s lets the posted removal run.
  watch->stop();
  hal->reportOverload(kSpeakers);
  hal->setNominalRate(kSpeakers, 96000);
  env.time().fastForwardBy(seconds(120));
  // 59.999 s since the summary, truncated to whole seconds, gives 59.
  EXPECT_THAT(lines(), ElementsAre("HAL overload за минуту: input 2, output 0",
                                   "HAL overload за 59 с до стопа: input 0, output 1"));
  EXPECT_THAT(hal->listeners(), IsEmpty());
}

TEST_F(DeviceWatchTest, StopCountsFromConstructionBeforeTheFirstSummary) {
  hal = machine().build();
  env.install(hal);
  watch = std::make_shared<DeviceWatch>(diag);
  // These three seconds between construction and start count toward the stop line.
  env.time().fastForwardBy(seconds(3));
  watch->start();
  env.time().runUntilIdle();
  lines();
  hal->reportOverload(kSpeakers);
  env.time().fastForwardBy(milliseconds(27'500));
  watch->stop();
  // 3 s + 27.5 s = 30.5 s since construction, truncated to 30.
  EXPECT_THAT(lines(), ElementsAre("HAL overload за 30 с до стопа: input 0, output 1"));
}

TEST_F(DeviceWatchTest, StopWithoutOverloadsWritesNothing) {
  startWith(machine().build());
  lines();
  hal->reportOverload(kMic);
  // The summary at 60 s already wrote and cleared the single overload, so at 90 s stop has no
  // counts and writes nothing.
  env.time().fastForwardBy(seconds(90));
  watch->stop();
  EXPECT_THAT(lines(), ElementsAre("HAL overload за минуту: input 1, output 0"));
}

// ---- registration failures --------------------------------------------------------

TEST_F(DeviceWatchTest, RegistrationFailuresAreListedOnceInRegistrationOrder) {
  auto world = machine().build();
  // Four registrations are refused, including the default-input system listener, so only the
  // default-output system listener succeeds.
  world->refuseListener(kSpeakers, kAudioDeviceProcessorOverload, kAudioHardwareUnspecifiedError);
  world->refuseListener(kMic, kAudioDeviceProcessorOverload, -50);
  world->refuseListener(kMic, kAudioDevicePropertyNominalSampleRate, kAudioHardwareBadObjectError);
  world->refuseListener(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice,
                        kAudioHardwareIllegalOperationError);
  // A property the device lacks (so its rate is unknown too) is skipped
  // without a word.
  world->removeProperty(kSpeakers, kAudioDevicePropertyNominalSampleRate);
  startWith(world);
  // The speakers' rate listener is never attempted, so it is absent from both the registrations
  // and the failure list.
  EXPECT_THAT(registered(), ElementsAre(std::pair(kAudioObjectSystemObject,
                                                  kAudioHardwarePropertyDefaultOutputDevice)));
  // Failures follow registration order: input's system, rate and overload listeners, then output's
  // overload. The failure line precedes the start line, whose output rate is "?".
  EXPECT_THAT(lines(),
              ElementsAre("device watch: подписка не удалась (default.input → 1852797029 "
                          "('nope'), input.rate → 560947818 ('!obj'), input.overload → -50, "
                          "output.overload → 2003329396 ('what')), захват идёт как обычно",
                          "devices at start: input=builtIn deviceRate=48000 output=builtIn "
                          "outputRate=? outputChannels=2"));

  // A failure after a later device change is never written.
  world->refuseListener(kHeadphones, kAudioDevicePropertyNominalSampleRate,
                        kAudioHardwareIllegalOperationError);
  // The headphones' rate refusal is not written because a failure line already was, but their
  // overload listener registers.
  world->setDefaultOutputDevice(kHeadphones);
  env.time().runUntilIdle();
  EXPECT_THAT(lines(), ElementsAre("default output changed: output=usb rate=48000 channels=2"));
  EXPECT_THAT(registered(), ElementsAre(std::pair(kAudioObjectSystemObject,
                                                  kAudioHardwarePropertyDefaultOutputDevice),
                                        std::pair(kHeadphones, kAudioDeviceProcessorOverload)));
}

}  // namespace
