// Simulated Macs that the tests of more than one file share. Each is built on
// a `TestEnvironment` (its first member), so it is set up before, and gone
// after, whatever the test builds on it: a test composes a machine with the
// objects of the subsystem it checks, the machine first.
//
//   struct MicRig : platform::sim::MicrophoneMachine, microphone_test::MicCapture {
//     MicRig() : MicCapture(env.time()) {}
//   };
//
// Threading: as `TestEnvironment`: construct, use and destroy on the test's
// thread; the sims they hold may be used from any thread, as each says.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio-helper/platform/host_info.h"
#include "audio-helper/platform/notification_center.h"
#include "audio-helper/platform/sim/sim_audio_engine.h"
#include "audio-helper/platform/sim/sim_capture_authorization.h"
#include "audio-helper/platform/sim/sim_hal.h"
#include "audio-helper/platform/sim/test_environment.h"

namespace platform::sim {

// The microphones of `MicrophoneMachine`.
inline constexpr AudioObjectID kBuiltInMic = 40;
inline constexpr AudioObjectID kUsbMic = 41;
inline constexpr AudioObjectID kHeadset = 42;

// A built-in stereo microphone (the default input), a USB mono microphone at
// 44.1 kHz and a Bluetooth headset, all hearing a tone; an audio engine
// factory on that HAL, microphone permission and a notification centre.
struct MicrophoneMachine {
  static SimHal::Builder builder() {
    SimHal::Builder b;
    b.device(kBuiltInMic)
        .uid("BuiltInMicrophoneDevice")
        .name("MacBook Pro Microphone")
        .transport(kAudioDeviceTransportTypeBuiltIn)
        .rate(48000)
        .inputs({2})
        .signal(sine(440, 48000))
        .device(kUsbMic)
        .uid("USB-Mic-1")
        .name("USB Mic")
        .transport(kAudioDeviceTransportTypeUSB)
        .rate(44100)
        .inputs({1})
        .signal(sine(440, 44100))
        .device(kHeadset)
        .uid("BT-Headset-1")
        .name("Headset")
        .transport(kAudioDeviceTransportTypeBluetooth)
        .rate(16000)
        .inputs({2})
        .signal(sine(300, 16000))
        .defaultInput(kBuiltInMic);
    return b;
  }

  MicrophoneMachine() {
    env.install(hal);
    env.install(engines);
    env.install(authorization);
    env.install(center);
  }

  TestEnvironment env;  // first: built before, and gone after, the rest
  std::shared_ptr<SimHal> hal = builder().build();
  std::shared_ptr<SimAudioEngineFactory> engines = std::make_shared<SimAudioEngineFactory>(hal);
  std::shared_ptr<SimCaptureAuthorization> authorization =
      std::make_shared<SimCaptureAuthorization>();
  std::shared_ptr<InProcessNotificationCenter> center =
      std::make_shared<InProcessNotificationCenter>();
};

// The process object of the test program itself on `SystemAudioMachine`.
inline constexpr AudioObjectID kSelfObject = 90;

// A Mac of the given version with a running output device that plays a sine
// on every process tap; the test program is process `kSelfObject`. Cycles of
// 100 ms keep long runs in virtual time cheap.
struct SystemAudioMachine {
  explicit SystemAudioMachine(OperatingSystemVersion version) {
    hal->setAggregateBufferFrames(4800);
    env.install(hal);
    host.setOperatingSystemVersion(version);
  }

  // The lifecycle calls of the simulated HAL, as text.
  std::vector<std::string> journal() const { return hal->journal(); }

  // Process `pid`, a child of `parent`, and its process object `object`
  // (none for 0: a process that plays nothing).
  void addProcess(pid_t pid, pid_t parent, AudioObjectID object = 0) {
    SimProcessTable::Process record;
    record.parent = parent;
    processes.addProcess(pid, record);
    if (object == 0) return;
    SimProcess audio;
    audio.id = object;
    audio.pid = pid;
    hal->addProcess(audio);
  }

  // Nothing of a stack is left: no tap, no aggregate device, no I/O callback.
  bool nothingLeft() const {
    return hal->liveTaps().empty() && hal->liveAggregates().empty() && hal->ioProcs().empty();
  }

  TestEnvironment env;  // first: built before, and gone after, the rest
  std::shared_ptr<SimHal> hal = SimHal::Builder()
                                    .process(kSelfObject)
                                    .pid(::getpid())
                                    .runningOutput()
                                    .systemSignal(sine(440, 48000))
                                    .build();
  SimHostInfo& host = env.hostInfo();
  SimProcessTable& processes = env.processTable();
};

// Whether every stack the journal shows went down in the platform's order:
// for each aggregate, its device stop (if any) before its callback's
// destruction, that before the aggregate's, and that before its tap's.
inline ::testing::AssertionResult teardownKeptOrder(const std::vector<CallRecord>& calls) {
  auto indexOf = [&](HalCall call, AudioObjectID object, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].call == call && calls[i].object == object && calls[i].status == 0) return i;
    return calls.size();
  };
  AudioObjectID tap = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    // Calls that yielded object 0 made nothing.
    if (c.call == HalCall::createProcessTap && c.status == 0) tap = c.object;
    if (c.call != HalCall::createAggregateDevice || c.status != 0 || c.object == 0) continue;
    // This aggregate was built around the tap made just before it.
    const std::size_t stop = indexOf(HalCall::deviceStop, c.object, i);
    const std::size_t proc = indexOf(HalCall::destroyIOProcID, c.object, i);
    const std::size_t aggregate = indexOf(HalCall::destroyAggregateDevice, c.object, i);
    const std::size_t tapGone = indexOf(HalCall::destroyProcessTap, tap, i);
    const bool stopFirst = stop == calls.size() || (stop < proc && stop < aggregate);
    const bool procFirst = proc == calls.size() || proc < aggregate;
    const bool ordered = stopFirst && procFirst && aggregate < tapGone;
    if (!ordered && tapGone != calls.size())
      return ::testing::AssertionFailure()
             << "aggregate " << c.object << " of tap " << tap << " went down out of order";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace platform::sim
