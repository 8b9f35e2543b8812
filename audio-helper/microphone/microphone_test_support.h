// Test support for the microphone source: a simulated machine with every
// platform service the source uses, the output objects of a capture, and
// readers for what came out (diagnostic lines, events, frames).
//
// Threading: the test's thread drives; the frame recorder is fed on the
// output queue and read by the test after the runtime is idle (its own lock).
#pragma once

#include <sys/uio.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio-helper/microphone/microphone_capture.h"
#include "audio-helper/output/test_capture.h"
#include "audio-helper/platform/audio_converter.h"
#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/platform/linux/soxr_converter.h"
#include "audio-helper/platform/sim/sim_audio_engine.h"
#include "audio-helper/platform/sim/sim_capture_authorization.h"
#include "audio-helper/platform/sim/sim_hal.h"

namespace microphone_test {

inline constexpr platform::AudioObjectID kBuiltInMic = 40;
inline constexpr platform::AudioObjectID kUsbMic = 41;
inline constexpr platform::AudioObjectID kHeadset = 42;

// The frames of the pipe, parsed as they are written (headers only, plus
// whether each payload was all zeros).
class FrameRecorder {
 public:
  struct Frame {
    std::uint64_t ptsNs = 0;
    std::uint32_t nframes = 0;
    bool silenceFill = false;
    bool zeros = false;
  };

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
    return frames_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_.size();
  }

 private:
  void consume(const unsigned char* data, std::size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < length; ++i) {
      if (payloadLeft_ > 0) {
        if (data[i] != 0) frames_.back().zeros = false;
        if (--payloadLeft_ == 0) header_.clear();
        continue;
      }
      header_.push_back(data[i]);
      if (header_.size() == kFrameHeaderBytes) beginFrame();
    }
  }
  void beginFrame() {  // caller holds lock_
    Frame frame;
    std::memcpy(&frame.ptsNs, header_.data() + 8, 8);
    std::memcpy(&frame.nframes, header_.data() + 16, 4);
    frame.silenceFill = (header_[5] & 1) != 0;
    frame.zeros = true;
    frames_.push_back(frame);
    payloadLeft_ = std::size_t{frame.nframes} * 4;  // one channel of float32
    if (payloadLeft_ == 0) header_.clear();
  }

  mutable std::mutex lock_;
  std::vector<unsigned char> header_;
  std::size_t payloadLeft_ = 0;
  std::vector<Frame> frames_;
};

// A built-in stereo microphone (default), a USB mono microphone at 44.1 kHz
// and a Bluetooth headset, all hearing a tone.
inline platform::sim::SimHal::Builder machine() {
  platform::sim::SimHal::Builder b;
  b.device(kBuiltInMic)
      .uid("BuiltInMicrophoneDevice")
      .name("MacBook Pro Microphone")
      .transport(platform::kAudioDeviceTransportTypeBuiltIn)
      .rate(48000)
      .inputs({2})
      .signal(platform::sim::sine(440, 48000))
      .device(kUsbMic)
      .uid("USB-Mic-1")
      .name("USB Mic")
      .transport(platform::kAudioDeviceTransportTypeUSB)
      .rate(44100)
      .inputs({1})
      .signal(platform::sim::sine(440, 44100))
      .device(kHeadset)
      .uid("BT-Headset-1")
      .name("Headset")
      .transport(platform::kAudioDeviceTransportTypeBluetooth)
      .rate(16000)
      .inputs({2})
      .signal(platform::sim::sine(300, 16000))
      .defaultInput(kBuiltInMic);
  return b;
}

}  // namespace microphone_test
