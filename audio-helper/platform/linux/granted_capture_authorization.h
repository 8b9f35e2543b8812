// Linux has no microphone permission system: access to the sound server is
// never asked for, so recording is always authorised, and a request is
// answered yes at once on a global queue (never on the caller's stack).
//
// Threading: any thread; no state.
#pragma once

#include <utility>

#include "audio-helper/platform/capture_authorization.h"
#include "audio-helper/platform/dispatch/dispatch.h"

namespace platform::linux_os {

class GrantedCaptureAuthorization final : public CaptureAuthorization {
 public:
  AuthorizationStatus authorizationStatusForAudio() override {
    return AuthorizationStatus::authorized;
  }
  void requestAccessForAudio(std::function<void(bool granted)> handler) override {
    dispatch::globalQueue(dispatch::Qos::defaultQos)->async([handler = std::move(handler)] {
      handler(true);
    });
  }
};

}  // namespace platform::linux_os
