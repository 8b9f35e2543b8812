// How long the HAL's calls take against a real (private) sound server, from
// a dispatch thread as the helper makes them: property reads answer from
// the mirror, listener registration and the tap stack do more.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "audio-helper/platform/linux/pulse/pulse_hal.h"
#include "audio-helper/platform/linux/pulse/testing/private_server.h"

namespace platform::linux_os::pulse {
namespace {

// Every read in these benchmarks is of the global scope and main element, and the address is built
// inside the timed loop, so its cost is counted.
AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Members are built in declaration order, so the private server exists before the mirror starts.
// `hal` stays null when the mirror did not start or did not connect within ten seconds.
struct Machine {
  testing::PrivateServer server;
  std::shared_ptr<Mirror> mirror = Mirror::start();
  std::shared_ptr<PulseHal> hal;
  Machine() {
    if (mirror && mirror->waitUntilConnected(std::chrono::seconds(10)))
      hal = std::make_shared<PulseHal>(mirror);
  }
};

// A function-local static, so the server start and the connection wait happen once, in the first
// benchmark's setup before its timed loop begins.
Machine& machine() {
  static Machine m;
  return m;
}

void BM_DefaultInputAndItsUID(benchmark::State& state) {
  auto& hal = *machine().hal;
  auto queue = dispatch::makeSerialQueue("bench");
  for (auto _ : state) {
    // Both reads run synchronously on a serial queue, so each timing includes the hop to a
    // dispatch thread. The UID read uses the device ID that the first read wrote.
    queue->sync([&] {
      AudioObjectID device = 0;
      std::uint32_t size = sizeof device;
      benchmark::DoNotOptimize(hal.getPropertyData(kAudioObjectSystemObject,
                                                   global(kAudioHardwarePropertyDefaultInputDevice),
                                                   size, &device));
      StringRef uid;
      size = kStringRefSize;
      benchmark::DoNotOptimize(
          hal.getPropertyData(device, global(kAudioDevicePropertyDeviceUID), size, uid));
    });
  }
}
BENCHMARK(BM_DefaultInputAndItsUID);

void BM_ProcessObjectList(benchmark::State& state) {
  auto& hal = *machine().hal;
  for (auto _ : state) {
    std::uint32_t size = 0;
    const auto list = global(kAudioHardwarePropertyProcessObjectList);
    // Size first, then a vector of that many IDs. These calls are made from the benchmark thread
    // itself, with no queue.
    benchmark::DoNotOptimize(hal.getPropertyDataSize(kAudioObjectSystemObject, list, size));
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    benchmark::DoNotOptimize(hal.getPropertyData(kAudioObjectSystemObject, list, size, ids.data()));
  }
}
BENCHMARK(BM_ProcessObjectList);

void BM_TapStackUpAndDown(benchmark::State& state) {
  auto& hal = *machine().hal;
  auto queue = dispatch::makeSerialQueue("bench.io");
  for (auto _ : state) {
    const auto description = CATapDescription::stereoGlobalTapButExcludeProcesses({});
    AudioObjectID tap = 0, aggregate = 0;
    AudioDeviceIOProcID proc = kNullIOProcID;
    // The aggregate names the tap by its uuid in a one-entry tap list, and its own UID is that
    // uuid with a prefix.
    const AggregateDeviceDescription device = {
        {kAudioAggregateDeviceUIDKey, "bench-" + description.uuid},
        {kAudioAggregateDeviceTapListKey,
         nlohmann::json::array({{{kAudioSubTapUIDKey, description.uuid}}})}};
    benchmark::DoNotOptimize(hal.createProcessTap(description, tap));
    benchmark::DoNotOptimize(hal.createAggregateDevice(device, aggregate));
    benchmark::DoNotOptimize(hal.createIOProcIDWithBlock(
        proc, aggregate, queue,
        [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
           const AudioTimeStamp*) {}));
    benchmark::DoNotOptimize(hal.deviceStart(aggregate, proc));
    benchmark::DoNotOptimize(hal.deviceStop(aggregate, proc));
    // Teardown runs in the reverse of creation: I/O proc, then aggregate, then tap.
    benchmark::DoNotOptimize(hal.destroyIOProcID(aggregate, proc));
    benchmark::DoNotOptimize(hal.destroyAggregateDevice(aggregate));
    benchmark::DoNotOptimize(hal.destroyProcessTap(tap));
  }
}
BENCHMARK(BM_TapStackUpAndDown);

}  // namespace
}  // namespace platform::linux_os::pulse

BENCHMARK_MAIN();
