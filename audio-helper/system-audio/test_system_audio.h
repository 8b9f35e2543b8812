// Test support: a simulated machine around one SystemAudioCapture in
// virtual time. The HAL plays a sine on every tap; the events, diagnostic
// lines and frames the capture produces are kept in memory files.
//
// Threading: the test's thread drives virtual time and reads; completions
// arrive on the capture's control queue and are kept under a lock.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/output/emitter.h"
#include "audio-helper/output/frame_sink.h"
#include "audio-helper/output/test_capture.h"
#include "audio-helper/pipeline/track_writer.h"
#include "audio-helper/platform/sim/sim_hal.h"
#include "audio-helper/platform/sim/test_environment.h"
#include "audio-helper/system-audio/system_audio_capture.h"

namespace system_audio_testing {

using platform::OperatingSystemVersion;

inline constexpr OperatingSystemVersion kVentura{13, 6, 0};
inline constexpr OperatingSystemVersion kSonoma142{14, 2, 0};
inline constexpr OperatingSystemVersion kSonoma144{14, 4, 0};

// The process object of the helper itself.
inline constexpr platform::AudioObjectID kSelfObject = 90;

class SystemAudioRig {
 public:
  // `rate`: the capture's target rate (frames of 10 ms).
  explicit SystemAudioRig(OperatingSystemVersion version = kSonoma144, double rate = 48000)
      : rate(rate),
        hal(platform::sim::SimHal::Builder()
                .process(kSelfObject)
                .pid(::getpid())
                .runningOutput()
                .systemSignal(platform::sim::sine(440, 48000))
                .build()) {
    // Cycles of 100 ms keep long runs in virtual time cheap.
    hal->setAggregateBufferFrames(4800);
    env.install(hal);
    host.setOperatingSystemVersion(version);
    emitter = std::make_shared<Emitter>(std::make_shared<EventChannel>(events.fd()),
                                        std::make_shared<DiagnosticChannel>(diag.fd()));
    writer =
        std::make_shared<TrackWriter>(Track::system, std::int64_t(rate), std::int64_t(rate / 100),
                                      std::make_shared<FrameSink>(frames.fd()), emitter->diagPtr());
  }

  ~SystemAudioRig() {
    if (capture) capture->stop();
    vt.runUntilIdle();
    capture.reset();
  }

  // Makes the capture (excluding `pids`, the helper's own always) and starts
  // it; the outcome is in `outcomes()` once the runtime is idle.
  void start(std::set<pid_t> pids = {}) {
    pids.insert(::getpid());
    if (!capture)
      capture = std::make_shared<SystemAudioCapture>(writer, emitter, nullptr, rate, t0, pids,
                                                     "System Audio", output);
    capture->start([this](SystemAudioCapture::StartOutcome outcome) {
      std::lock_guard<std::mutex> guard(lock_);
      outcomes_.push_back(outcome);
    });
    vt.runUntilIdle();
  }

  std::vector<SystemAudioCapture::StartOutcome> outcomes() {
    std::lock_guard<std::mutex> guard(lock_);
    return outcomes_;
  }

  // Bytes of frames written so far.
  std::size_t frameBytes() const {
    struct stat info {};
    return ::fstat(frames.fd(), &info) == 0 ? std::size_t(info.st_size) : 0;
  }

  // The lifecycle calls of the simulated HAL, as text.
  std::vector<std::string> journal() const { return hal->journal(); }

  // Nothing of a stack is left: no tap, no aggregate device, no I/O callback.
  bool nothingLeft() const {
    return hal->liveTaps().empty() && hal->liveAggregates().empty() && hal->ioProcs().empty();
  }

  // First: built before, and gone after, everything that uses the platform.
  platform::sim::TestEnvironment env;
  dispatch::VirtualTime& vt = env.time();
  const double rate;
  std::shared_ptr<platform::sim::SimHal> hal;
  platform::sim::SimHostInfo& host = env.hostInfo();
  platform::sim::SimProcessTable& processes = env.processTable();
  testing_support::CapturedFd events, diag, frames;
  std::shared_ptr<Emitter> emitter;
  std::shared_ptr<TrackWriter> writer;
  dispatch::QueuePtr output = dispatch::makeSerialQueue("audio-helper.output");
  const std::uint64_t t0 = dispatch::now();
  std::shared_ptr<SystemAudioCapture> capture;

 private:
  std::mutex lock_;
  std::vector<SystemAudioCapture::StartOutcome> outcomes_;
};

// Whether every stack the journal shows went down in the platform's order:
// for each aggregate, its device stop (if any) before its callback's
// destruction, that before the aggregate's, and that before its tap's.
inline ::testing::AssertionResult teardownKeptOrder(
    const std::vector<platform::sim::CallRecord>& calls) {
  using platform::sim::HalCall;
  auto indexOf = [&](HalCall call, platform::AudioObjectID object, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].call == call && calls[i].object == object && calls[i].status == 0) return i;
    return calls.size();
  };
  platform::AudioObjectID tap = 0;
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

}  // namespace system_audio_testing
