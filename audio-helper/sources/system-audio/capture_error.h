// What can go wrong while a process-tap stack is built or started, and the
// result each failure is reported as: the failed platform call with its
// status ("AudioHardwareCreateProcessTap → " + the status text), and one of
// the three unavailability codes.
//
// Thrown only inside the system-audio folder, from the stack builders to
// their callers; nothing crosses into another component as an exception.
//
// Threading: a plain value.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

class CaptureError : public std::exception {
 public:
  enum class Kind {
    cannotCreateTap,
    cannotGetFormat,
    cannotCreateAggregate,
    cannotCreateIOProc,
    cannotStartDevice,
    unsupported,
    cannotBuildConverter,
  };

  explicit CaptureError(Kind kind, std::int32_t status = 0);

  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }
  // The human-readable text (also its localised description).
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // "system-audio-unsupported", "system-audio-denied" or
  // "system-audio-unavailable".
  std::string unavailableCode() const;
  // Whether the tap itself could not be created, the one failure that says
  // something about the recording permission.
  bool tapRefused() const { return kind_ == Kind::cannotCreateTap && !platformCannotTap(); }

 private:
  // The platform has no process taps at all (it answers the tap's creation
  // as an unsupported operation).
  bool platformCannotTap() const;

  Kind kind_;
  std::int32_t status_;
  std::string description_;
};

// The probe's errors are the capture's, without the converter.
using ProbeError = CaptureError;

namespace system_audio {
inline constexpr const char* kUnsupportedCode = "system-audio-unsupported";
inline constexpr const char* kDeniedCode = "system-audio-denied";
inline constexpr const char* kUnavailableCode = "system-audio-unavailable";
// The start of every unavailability message.
inline constexpr const char* kUnavailablePrefix = "системный звук недоступен: ";
inline constexpr const char* kNeedsNewerSystem =
    "запись системного звука требует macOS 14.2 или новее";
}  // namespace system_audio
