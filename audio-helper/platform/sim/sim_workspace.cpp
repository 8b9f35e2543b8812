/*
 * Simulates the workspace: a test sets the running applications and the frontmost pid, and
 * `activate` notifies the registered activation observers. Application text passes through
 * `toValidUtf8` before it is stored, outside the lock. All state lives under `lock_`.
 * `frontmostApplication` looks the frontmost pid up in the application list, so a pid that has no
 * record yields nothing.
 */
#include "audio-helper/platform/sim/sim_workspace.h"

#include "audio-helper/platform/text.h"

namespace platform::sim {
namespace {

// The platform's application records hold Unicode text: bytes a test gives
// that are not UTF-8 come out as U+FFFD, as they would from the platform.
RunningApplication asPlatformText(RunningApplication app) {
  app.bundleIdentifier = toValidUtf8(app.bundleIdentifier);
  app.localizedName = toValidUtf8(app.localizedName);
  app.executablePath = toValidUtf8(app.executablePath);
  return app;
}

}  // namespace

void SimWorkspace::setApplications(std::vector<RunningApplication> apps) {
  for (auto& app : apps) app = asPlatformText(std::move(app));
  dispatch::MutexLock guard(lock_);
  apps_ = std::move(apps);
}

void SimWorkspace::addApplication(RunningApplication app) {
  app = asPlatformText(std::move(app));
  dispatch::MutexLock guard(lock_);
  apps_.push_back(std::move(app));
}

void SimWorkspace::setFrontmost(std::optional<pid_t> pid) {
  dispatch::MutexLock guard(lock_);
  frontmost_ = pid;
}

void SimWorkspace::activate(pid_t pid) {
  // Observers are copied under the lock and called after it is released. An observer can therefore
  // call back into this workspace, for example to remove itself, without taking `lock_` a second
  // time.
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
  // The lock is already released here because `runningApplication` takes it again itself.
  if (!pid) return std::nullopt;
  return runningApplication(*pid);
}

Workspace::ObserverToken SimWorkspace::addActivationObserver(std::function<void()> onActivation) {
  dispatch::MutexLock guard(lock_);
  // Tokens count up from 1, so each registration gets a fresh one. Erasing a token that is not in
  // the map does nothing.
  ObserverToken token = nextToken_++;
  observers_.emplace(token, std::move(onActivation));
  return token;
}

void SimWorkspace::removeActivationObserver(ObserverToken token) {
  dispatch::MutexLock guard(lock_);
  observers_.erase(token);
}

}  // namespace platform::sim
