// Test support: one SystemAudioCapture in virtual time on a machine the test
// names (the simulated Mac the tests share is
// `platform::sim::SystemAudioMachine`). The events, diagnostic lines and
// frames the capture produces are kept in memory files.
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

#include "audio-helper/audio/pipeline/track_writer.h"
#include "audio-helper/output/emitter.h"
#include "audio-helper/output/frame_sink.h"
#include "audio-helper/output/test_capture.h"
#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/platform/host_info.h"
#include "audio-helper/sources/system-audio/system_audio_capture.h"

namespace system_audio_testing {

using platform::OperatingSystemVersion;

inline constexpr OperatingSystemVersion kVentura{13, 6, 0};
inline constexpr OperatingSystemVersion kSonoma142{14, 2, 0};
inline constexpr OperatingSystemVersion kSonoma144{14, 4, 0};

// One SystemAudioCapture and what it wrote, on whatever platform the test
// installed (a simulated machine that the test builds first and drops last).
class SystemAudioCapturing {
 public:
  // `rate`: the capture's target rate (frames of 10 ms).
  SystemAudioCapturing(dispatch::VirtualTime& time, double rate) : vt(time), rate(rate) {
    emitter = std::make_shared<Emitter>(std::make_shared<EventChannel>(events.fd()),
                                        std::make_shared<DiagnosticChannel>(diag.fd()));
    writer =
        std::make_shared<TrackWriter>(Track::system, std::int64_t(rate), std::int64_t(rate / 100),
                                      std::make_shared<FrameSink>(frames.fd()), emitter->diagPtr());
  }
  SystemAudioCapturing(const SystemAudioCapturing&) = delete;
  SystemAudioCapturing& operator=(const SystemAudioCapturing&) = delete;

  ~SystemAudioCapturing() {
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

  dispatch::VirtualTime& vt;
  const double rate;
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

// The capture on `Machine`, a simulated Mac made from a system version that
// holds the test's `env`: the machine is built first and gone last.
template <class Machine>
struct RigOn : Machine, SystemAudioCapturing {
  explicit RigOn(OperatingSystemVersion version = kSonoma144, double rate = 48000)
      : Machine(version), SystemAudioCapturing(this->env.time(), rate) {}
};

}  // namespace system_audio_testing
