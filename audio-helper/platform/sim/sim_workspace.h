// A simulated workspace: the test sets the running applications and the
// frontmost one, and posts activation notices.
//
// Threading: any thread; a leaf lock guards the state. `activate` calls the
// observers on the calling thread, without the lock held.
#pragma once

#include <map>

#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/workspace.h"

namespace platform::sim {

class SimWorkspace final : public Workspace {
 public:
  // --- knobs the test sets ---
  void setApplications(std::vector<RunningApplication> apps);
  void addApplication(RunningApplication app);
  void setFrontmost(std::optional<pid_t> pid);
  // Makes `pid` frontmost and posts the activation notice.
  void activate(pid_t pid);

  // --- records the test reads ---
  std::size_t observerCount() const;

  // --- Workspace ---
  std::vector<RunningApplication> runningApplications() override;
  std::optional<RunningApplication> runningApplication(pid_t pid) override;
  std::optional<RunningApplication> frontmostApplication() override;
  ObserverToken addActivationObserver(std::function<void()> onActivation) override;
  void removeActivationObserver(ObserverToken token) override;

 private:
  mutable dispatch::Mutex lock_;
  std::vector<RunningApplication> apps_ GUARDED_BY(lock_);
  std::optional<pid_t> frontmost_ GUARDED_BY(lock_);
  ObserverToken nextToken_ GUARDED_BY(lock_) = 1;
  std::map<ObserverToken, std::function<void()>> observers_ GUARDED_BY(lock_);
};

}  // namespace platform::sim
