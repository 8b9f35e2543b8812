// Records what `capture` would record on Linux, for a CPU comparison with
// the server's own recorder: the microphone engine on the default input
// (4096-frame buffers) and a process tap of everything playing (100 ms
// cycles through an aggregate device's I/O callback), for SECONDS, then
// prints the frames each delivered. Uses the server in PULSE_SERVER.
//
//   pulse-capture-load SECONDS
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "audio-helper/platform/linux/proc_process_table.h"
#include "audio-helper/platform/linux/pulse/pulse_engine.h"
#include "audio-helper/platform/linux/pulse/pulse_hal.h"
#include "audio-helper/platform/notification_center.h"

using namespace platform;
using namespace platform::linux_os::pulse;

namespace {

// Starts a tap of every process through an aggregate device; false when any
// step fails.
bool startTap(PulseHal& hal, dispatch::QueuePtr queue, std::atomic<std::uint64_t>& frames,
              AudioObjectID& aggregate, AudioDeviceIOProcID& proc) {
  const CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  AudioObjectID tap = 0;
  const AggregateDeviceDescription device = {
      {kAudioAggregateDeviceUIDKey, "load-" + description.uuid},
      {kAudioAggregateDeviceTapListKey,
       nlohmann::json::array({{{kAudioSubTapUIDKey, description.uuid}}})}};
  return hal.createProcessTap(description, tap) == 0 &&
         hal.createAggregateDevice(device, aggregate) == 0 &&
         hal.createIOProcIDWithBlock(
             proc, aggregate, std::move(queue),
             [&frames](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*) {
               frames += in->mBuffers[0].mDataByteSize / 8;
             }) == 0 &&
         hal.deviceStart(aggregate, proc) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  installProcessTable(std::make_shared<linux_os::ProcProcessTable>());
  installNotificationCenter(std::make_shared<InProcessNotificationCenter>());
  auto mirror = Mirror::start();
  if (!mirror || !mirror->waitUntilConnected(std::chrono::seconds(5))) {
    std::fprintf(stderr, "no sound server\n");
    return 1;
  }
  PulseHal hal(mirror);
  std::atomic<std::uint64_t> micFrames{0}, tapFrames{0};
  auto engine = std::make_shared<PulseEngine>(mirror);
  engine->installTapOnBus(
      0, 4096, engine->outputFormatForBus(0),
      [&](const AudioPCMBuffer& b, const AudioTime&) { micFrames += b.frameLength(); });
  PlatformError error;
  AudioObjectID aggregate = 0;
  AudioDeviceIOProcID proc = kNullIOProcID;
  const bool started =
      engine->startAndReturnError(error) &&
      startTap(hal, dispatch::makeSerialQueue("load.io"), tapFrames, aggregate, proc);
  if (started) {
    dispatch::Semaphore never;
    // Nobody signals it: the wait is the run's duration and always times out.
    (void)never.wait(dispatch::after(std::chrono::nanoseconds(std::int64_t(seconds * 1e9))));
    engine->stop();
    static_cast<void>(hal.deviceStop(aggregate, proc));  // the process ends next
  }
  std::printf("microphone %llu frames, tap %llu frames\n",
              static_cast<unsigned long long>(micFrames.load()),
              static_cast<unsigned long long>(tapFrames.load()));
  return started ? 0 : 1;
}
