// Linux offers no Accessibility interface to other applications' windows:
// this process is never trusted, and the element it hands out for an
// application answers every read with "API disabled".
//
// Threading: any thread; no state.
#pragma once

#include <memory>

#include "audio-helper/platform/accessibility.h"

namespace platform::linux_os {

class UnavailableAccessibility final : public Accessibility {
 public:
  bool isProcessTrusted() override { return false; }
  AXElement createApplication(pid_t) override { return std::make_shared<AXElementRef>(); }
  AXCopyResult copyAttributeValue(const AXElement&, const std::string&) override {
    return AXCopyResult{AXStatus::apiDisabled, std::nullopt};
  }
  bool equal(const AXElement& a, const AXElement& b) override { return a == b; }
};

}  // namespace platform::linux_os
