/*
 * Gives access to the installed CaptureAuthorization, and installs it. Code that checks or
 * requests microphone permission reaches the platform through captureAuthorization().
 */
#include "audio-helper/platform/capture_authorization.h"

#include <utility>

#include "audio-helper/platform/installed.h"

namespace platform {

CaptureAuthorization& captureAuthorization() {
  return Installed<CaptureAuthorization>::get("CaptureAuthorization");
}

void installCaptureAuthorization(std::shared_ptr<CaptureAuthorization> authorization) {
  Installed<CaptureAuthorization>::install(std::move(authorization));
}

}  // namespace platform
