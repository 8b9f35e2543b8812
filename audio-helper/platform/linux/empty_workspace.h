// Linux has no workspace of running applications: no list, no frontmost
// application, no activation notices.
//
// Threading: any thread; no state.
#pragma once

#include "audio-helper/platform/workspace.h"

namespace platform::linux_os {

class EmptyWorkspace final : public Workspace {
 public:
  std::vector<RunningApplication> runningApplications() override { return {}; }
  std::optional<RunningApplication> runningApplication(pid_t) override { return std::nullopt; }
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  ObserverToken addActivationObserver(std::function<void()>) override { return 0; }
  void removeActivationObserver(ObserverToken) override {}
};

}  // namespace platform::linux_os
