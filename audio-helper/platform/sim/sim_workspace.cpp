#include "audio-helper/platform/sim/sim_workspace.h"

namespace platform::sim {

void SimWorkspace::setApplications(std::vector<RunningApplication> apps) {
  dispatch::MutexLock guard(lock_);
  apps_ = std::move(apps);
}

void SimWorkspace::addApplication(RunningApplication app) {
  dispatch::MutexLock guard(lock_);
  apps_.push_back(std::move(app));
}

void SimWorkspace::setFrontmost(std::optional<pid_t> pid) {
  dispatch::MutexLock guard(lock_);
  frontmost_ = pid;
}

void SimWorkspace::activate(pid_t pid) {
  std::vector<std::function<void()>> toCall;
  {
    dispatch::MutexLock guard(lock_);
    frontmost_ = pid;
    for (const auto& [token, observer] : observers_) toCall.push_back(observer);
  }
  for (const auto& observer : toCall) observer();
}

std::size_t SimWorkspace::observerCount() const {
  dispatch::MutexLock guard(lock_);
  return observers_.size();
}

std::vector<RunningApplication> SimWorkspace::runningApplications() {
  dispatch::MutexLock guard(lock_);
  return apps_;
}

std::optional<RunningApplication> SimWorkspace::runningApplication(pid_t pid) {
  dispatch::MutexLock guard(lock_);
  for (const auto& app : apps_)
    if (app.pid == pid) return app;
  return std::nullopt;
}

std::optional<RunningApplication> SimWorkspace::frontmostApplication() {
  std::optional<pid_t> pid;
  {
    dispatch::MutexLock guard(lock_);
    pid = frontmost_;
  }
  if (!pid) return std::nullopt;
  return runningApplication(*pid);
}

Workspace::ObserverToken SimWorkspace::addActivationObserver(std::function<void()> onActivation) {
  dispatch::MutexLock guard(lock_);
  ObserverToken token = nextToken_++;
  observers_.emplace(token, std::move(onActivation));
  return token;
}

void SimWorkspace::removeActivationObserver(ObserverToken token) {
  dispatch::MutexLock guard(lock_);
  observers_.erase(token);
}

}  // namespace platform::sim
