/*
 * Builds each capture error's text once, at construction, and maps the error to one of the
 * unavailability codes.
 */
#include "audio-helper/sources/system-audio/capture_error.h"

#include "audio-helper/output/emitter.h"
#include "audio-helper/platform/hal_types.h"

namespace {

std::string describe(CaptureError::Kind kind, std::int32_t status) {
  using Kind = CaptureError::Kind;
  std::string call;
  // Five kinds name the platform call that failed, followed by the status text. unsupported and
  // cannotBuildConverter return fixed text and ignore the status.
  switch (kind) {
    case Kind::cannotCreateTap:
      call = "AudioHardwareCreateProcessTap";
      break;
    case Kind::cannotGetFormat:
      call = "kAudioTapPropertyFormat";
      break;
    case Kind::cannotCreateAggregate:
      call = "AudioHardwareCreateAggregateDevice";
      break;
    case Kind::cannotCreateIOProc:
      call = "AudioDeviceCreateIOProcIDWithBlock";
      break;
    case Kind::cannotStartDevice:
      call = "AudioDeviceStart";
      break;
    case Kind::unsupported:
      return "Process Tap требует macOS 14.2";
    case Kind::cannotBuildConverter:
      return "не удалось построить конвертер формата тапа";
  }
  return call + " → " + platform::describeStatus(status);
}

}  // namespace

CaptureError::CaptureError(Kind kind, std::int32_t status)
    : kind_(kind), status_(status), description_(describe(kind, status)) {}

bool CaptureError::platformCannotTap() const {
  return status_ == platform::kAudioHardwareUnsupportedOperationError;
}

std::string CaptureError::unavailableCode() const {
  std::string code = system_audio::kUnavailableCode;
  // The unsupported kind, or a tap refused as an unsupported operation, means the system cannot
  // tap at all. Any other tap-creation failure gives the denied code, and every other kind stays
  // unavailable.
  if (kind_ == Kind::unsupported || (kind_ == Kind::cannotCreateTap && platformCannotTap()))
    code = system_audio::kUnsupportedCode;
  else if (kind_ == Kind::cannotCreateTap)
    code = system_audio::kDeniedCode;
  return code;
}
