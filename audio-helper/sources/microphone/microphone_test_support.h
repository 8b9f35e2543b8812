// Test support for the microphone source: the output objects of a capture,
// the microphone on them, and readers for what came out (diagnostic lines,
// events, frames). The platform under it is the test's to install; the
// simulated machine the tests share is `platform::sim::MicrophoneMachine`.
//
// Threading: the test's thread drives; the frame recorder is fed on the
// output queue and read by the test after the runtime is idle (its own lock).
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/output/test_capture.h"
#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/sources/microphone/microphone_capture.h"

namespace microphone_test {

// The frames of the pipe, parsed as they are written: a summary of the
// whole run (frames, inserted silence, breaks in the timeline) and the first
// frames themselves (header, and whether the payload was all zeros).
class FrameRecorder {
 public:
  struct Frame {
    std::uint64_t ptsNs = 0;
    std::uint32_t nframes = 0;
    bool silenceFill = false;
    bool zeros = false;
  };
  static constexpr std::size_t kKeptFrames = 100000;

  FDWriter::SystemCalls calls() {
    return FDWriter::SystemCalls{[this](int, const struct iovec* parts, int count) {
                                   ssize_t total = 0;
                                   for (int i = 0; i < count; ++i) {
                                     consume(static_cast<const unsigned char*>(parts[i].iov_base),
                                             parts[i].iov_len);
                                     total += static_cast<ssize_t>(parts[i].iov_len);
                                   }
                                   return total;
                                 },
                                 FDWriter::SystemCalls::real().poll};
  }

  std::vector<Frame> frames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return kept_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
  }
  std::size_t silenceFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return silence_;
  }
  // Frames whose position is not where the previous frame ended.
  std::size_t breaks() const {
    std::lock_guard<std::mutex> guard(lock_);
    return breaks_;
  }

 private:
  void consume(const unsigned char* data, std::size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t i = 0;
    while (i < length) {
      if (payloadLeft_ > 0) {
        const std::size_t n = std::min(payloadLeft_, length - i);
        if (current_.zeros) {
          current_.zeros =
              std::all_of(data + i, data + i + n, [](unsigned char b) { return b == 0; });
        }
        i += n;
        payloadLeft_ -= n;
        if (payloadLeft_ == 0) endFrame();
        continue;
      }
      header_.push_back(data[i++]);
      if (header_.size() == kFrameHeaderBytes) beginFrame();
    }
  }
  void beginFrame() {  // caller holds lock_
    current_ = Frame{};
    std::memcpy(&current_.ptsNs, header_.data() + 8, 8);
    std::memcpy(&current_.nframes, header_.data() + 16, 4);
    current_.silenceFill = (header_[5] & 1) != 0;
    current_.zeros = true;
    payloadLeft_ = std::size_t{current_.nframes} * 4;  // one channel of float32
    if (payloadLeft_ == 0) endFrame();
  }
  void endFrame() {  // caller holds lock_
    header_.clear();
    if (count_ > 0 && current_.ptsNs != nextPtsNs_) ++breaks_;
    nextPtsNs_ = current_.ptsNs + std::uint64_t{current_.nframes} * 1'000'000'000 / 48000;
    ++count_;
    if (current_.silenceFill) ++silence_;
    if (kept_.size() < kKeptFrames) kept_.push_back(current_);
  }

  mutable std::mutex lock_;
  std::vector<unsigned char> header_;
  std::size_t payloadLeft_ = 0;
  Frame current_;
  std::uint64_t nextPtsNs_ = 0;
  std::size_t count_ = 0;
  std::size_t silence_ = 0;
  std::size_t breaks_ = 0;
  std::vector<Frame> kept_;
};

using Outcome = MicrophoneCapture::StartOutcome;

// Seconds since the virtual clock started.
inline double secondsAt(dispatch::Time t) {
  return static_cast<double>(t - dispatch::kVirtualEpoch) / 1e9;
}

// A capture's microphone and what came out, on whatever platform the test
// installed (a simulated machine that the test builds first and drops last).
// The microphone uses the installed services, the converter included.
struct MicCapture {
  explicit MicCapture(dispatch::VirtualTime& time) : vt(time) {}
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  ~MicCapture() {
    if (mic) mic->stop();
    gate->release();
    vt.fastForwardBy(std::chrono::seconds(3));
    mic.reset();
  }

  void start(bool permissionJustGranted = false) {
    mic->start(permissionJustGranted, [this](Outcome outcome) {
      std::lock_guard<std::mutex> guard(lock);
      outcomes.push_back(outcome);
      outcomeTimes.push_back(secondsAt(dispatch::now()));
    });
    vt.runUntilIdle();
  }

  std::vector<Outcome> outcomesSoFar() {
    std::lock_guard<std::mutex> guard(lock);
    return outcomes;
  }
  std::vector<double> outcomeTimesSoFar() {
    std::lock_guard<std::mutex> guard(lock);
    return outcomeTimes;
  }

  // Every diagnostic line so far, without "# ".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& line : diagFd.lines()) out.push_back(line.substr(2));
    return out;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> events() const { return eventsFd.lines(); }

  dispatch::VirtualTime& vt;
  // Shared by every hanging script; opened before teardown.
  std::shared_ptr<dispatch::Latch> gate = std::make_shared<dispatch::Latch>();

  testing_support::CapturedFd diagFd;
  testing_support::CapturedFd eventsFd;
  FrameRecorder recorder;
  std::shared_ptr<DiagnosticChannel> diag = std::make_shared<DiagnosticChannel>(diagFd.fd());
  std::shared_ptr<Emitter> emitter =
      std::make_shared<Emitter>(std::make_shared<EventChannel>(eventsFd.fd()), diag);
  std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>(-1, recorder.calls());
  std::shared_ptr<TrackWriter> writer =
      std::make_shared<TrackWriter>(Track::mic, 48000, 480, sink, diag);
  std::shared_ptr<DeviceWatch> deviceWatch = std::make_shared<DeviceWatch>(diag);
  dispatch::QueuePtr outputQueue = dispatch::makeSerialQueue("audio-helper.output");
  std::shared_ptr<MicrophoneCapture> mic = std::make_shared<MicrophoneCapture>(
      writer, emitter, deviceWatch, 48000, MonotonicClock::nowNs(), outputQueue);

  std::mutex lock;
  std::vector<Outcome> outcomes;
  std::vector<double> outcomeTimes;
};

}  // namespace microphone_test
