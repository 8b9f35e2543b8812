// Pieces shared by the microphone source's files: its private records and
// small conversions.
//
// Threading: plain values and stateless functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "audio-helper/sources/microphone/exception_trap.h"
#include "audio-helper/sources/microphone/microphone_capture.h"

// One engine that started; fixed at creation.
struct MicrophoneCapture::StartedEngine {
  SessionID sessionID;
  platform::AudioEnginePtr engine;
  std::optional<InputDevice> device;
  platform::AudioFormat inputFormat;  // what the tap was installed with
  bool voiceProcessing = false;
};

// What one start job needs to know.
struct MicrophoneCapture::Attempt {
  SessionID sessionID;
  std::optional<InputDevice> device;
  int number = 0;
  int generation = 0;
  bool initial = false;
};

// Why an attempt failed inside the start path.
class MicrophoneCapture::EngineError : public LocalizedError {
 public:
  using LocalizedError::LocalizedError;
  static EngineError invalidInputFormat(double sampleRate, std::uint32_t channels);
  static EngineError cannotStart(const platform::PlatformError& error);
  static EngineError superseded();
  static EngineError noResampler();
};

namespace microphone_internal {

// `s` seconds as a duration.
inline std::chrono::nanoseconds seconds(double s) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}
inline std::uint64_t nanoseconds(double s) { return static_cast<std::uint64_t>(s * 1e9); }

// A rate in its shortest exact decimal form with at least one fractional
// digit: 48000.0, 44100.5.
std::string formatRate(double rate);

}  // namespace microphone_internal
