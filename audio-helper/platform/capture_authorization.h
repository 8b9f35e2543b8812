// Whether this process may record the microphone (AVCaptureDevice
// authorisation for the audio media type on macOS), and the request that
// puts the system's permission prompt on screen.
//
// Threading: any thread. `authorizationStatusForAudio` answers at once. The
// request returns at once; its handler is called exactly once, later, on a
// thread of the platform's choosing (never on the caller's stack), with the
// user's answer. A request while the status is already decided answers with
// that decision without a prompt.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// The platform's numbering.
enum class AuthorizationStatus : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,
};

class CaptureAuthorization {
 public:
  virtual ~CaptureAuthorization() = default;

  // +[AVCaptureDevice authorizationStatusForMediaType:] with AVMediaTypeAudio.
  virtual AuthorizationStatus authorizationStatusForAudio() = 0;
  // +[AVCaptureDevice requestAccessForMediaType:completionHandler:] with
  // AVMediaTypeAudio.
  virtual void requestAccessForAudio(std::function<void(bool granted)> handler) = 0;
};

CaptureAuthorization& captureAuthorization();
void installCaptureAuthorization(std::shared_ptr<CaptureAuthorization> authorization);

}  // namespace platform
