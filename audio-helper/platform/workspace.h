// The running applications as the window system's workspace knows them
// (NSWorkspace and NSRunningApplication on macOS): the list in the
// workspace's order, one application by process ID, the frontmost one, and
// notices when another application comes to the front.
//
// Texts are valid UTF-8, as the platform's string objects hold them.
//
// Linux has no such registry: its implementation reports no applications and
// never posts an activation notice.
//
// Threading: any thread. Activation observers are called on the thread that
// posts the notice.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct RunningApplication {
  pid_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  std::optional<std::string> executablePath;  // the file-system path of its executable URL
};

class Workspace {
 public:
  using ObserverToken = std::uint64_t;

  virtual ~Workspace() = default;
  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> runningApplication(pid_t pid) = 0;
  virtual std::optional<RunningApplication> frontmostApplication() = 0;

  // Calls `onActivation` whenever an application becomes frontmost, until
  // the token is removed.
  virtual ObserverToken addActivationObserver(std::function<void()> onActivation) = 0;
  virtual void removeActivationObserver(ObserverToken token) = 0;
};

Workspace& workspace();
void installWorkspace(std::shared_ptr<Workspace> workspace);

}  // namespace platform
