// Random schedules of build failures, platform calls that hang, stalls,
// process objects that come and go, tap format changes and a stop, over
// many seeds. Whatever happens, once the capture is stopped and the
// platform's calls have returned, the machine holds no tap, aggregate
// device or I/O callback, every stack went down in the platform's order,
// and nothing reached the writer after `stop` returned.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>

#include "audio-helper/platform/sim/test_machines.h"
#include "audio-helper/sources/system-audio/system_audio_capture.h"
#include "audio-helper/sources/system-audio/test_system_audio.h"

namespace {

using namespace platform;
using namespace system_audio_testing;
using SystemAudioRig = RigOn<platform::sim::SystemAudioMachine>;
using platform::sim::HalCall;
using std::chrono::seconds;

constexpr int kRuns = 1000;

constexpr HalCall kBuildCalls[] = {HalCall::createProcessTap, HalCall::createAggregateDevice,
                                   HalCall::createIOProcID, HalCall::deviceStart};

class Schedule {
 public:
  explicit Schedule(unsigned seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  HalCall buildCall() { return kBuildCalls[pick(4)]; }

 private:
  std::mt19937 rng_;
};

// One random second of the run.
void randomSecond(Schedule& s, SystemAudioRig& rig,
                  std::vector<std::shared_ptr<dispatch::Latch>>& gates, bool& stalled) {
  if (s.chance(20)) {
    stalled = !stalled;
    stalled ? rig.hal->stopDelivering() : rig.hal->resumeDelivering();
  }
  if (s.chance(10)) rig.hal->failCall(s.buildCall(), kAudioHardwareIllegalOperationError, 1);
  if (s.chance(5)) rig.hal->succeedWithNothing(s.buildCall(), 1);
  if (s.chance(5)) rig.hal->failCall(HalCall::deviceStop, kAudioHardwareUnspecifiedError, 1);
  if (s.chance(8)) {
    const HalCall call = s.buildCall();
    gates.push_back(std::make_shared<dispatch::Latch>());
    rig.hal->gateCall(call, gates.back());
  }
  if (s.chance(10) && !gates.empty()) gates[std::size_t(s.pick(int(gates.size())))]->release();
  if (s.chance(10)) {
    sim::SimProcess process;
    process.id = AudioObjectID(200 + s.pick(5));
    process.pid = 7000 + pid_t(process.id);
    rig.hal->removeProcess(process.id);
    if (s.chance(50)) rig.hal->addProcess(process);
  }
  if (s.chance(5)) rig.hal->setTapFormat(floatPCMFormat(s.chance(50) ? 8000 : 16000, 2));
  rig.vt.fastForwardBy(seconds(1));
}

// Runs one seed; the text of what went wrong, or nothing.
std::string runSeed(unsigned seed) {
  Schedule s(seed);
  SystemAudioRig rig(kSonoma142, 8000);
  rig.hal->setSystemSignal(nullptr);  // silence: the samples do not matter here
  rig.hal->setTapFormat(floatPCMFormat(8000, 2));
  rig.hal->setAggregateBufferFrames(8000);  // cycles of a second keep the runs cheap
  for (int i = s.pick(3); i > 0; --i)
    rig.hal->failCall(s.buildCall(), kAudioHardwareIllegalOperationError, 1 + s.pick(2));
  rig.start();
  std::vector<std::shared_ptr<dispatch::Latch>> gates;
  bool stalled = false;
  for (int second = s.pick(25); second > 0; --second) randomSecond(s, rig, gates, stalled);
  rig.capture->stop();
  const std::size_t framesAtStop = rig.frameBytes();
  for (auto& gate : gates) gate->release();
  rig.hal->clearFaults();
  rig.vt.fastForwardBy(seconds(2));
  std::ostringstream problems;
  if (!rig.nothingLeft())
    problems << rig.hal->liveTaps().size() << " taps, " << rig.hal->liveAggregates().size()
             << " aggregates, " << rig.hal->ioProcs().size() << " I/O callbacks left; ";
  if (auto order = teardownKeptOrder(rig.hal->calls()); !order) problems << order.message() << "; ";
  if (rig.frameBytes() != framesAtStop) problems << "frames written after stop; ";
  if (rig.writer->live()) problems << "writer still live; ";
  if (!problems.str().empty())
    for (const std::string& line : rig.journal()) problems << "\n  " << line;
  return problems.str();
}

TEST(SystemAudioStressTest, NothingLeaksAndNothingIsWrittenAfterStopWhateverTheSchedule) {
  for (unsigned seed = 1; seed <= kRuns; ++seed) {
    const std::string problems = runSeed(seed);
    ASSERT_EQ(problems, "") << "seed " << seed;
  }
}

}  // namespace
