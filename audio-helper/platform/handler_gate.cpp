#include "audio-helper/platform/handler_gate.h"

namespace platform {

void HandlerGate::open() {
  dispatch::MutexLock guard(mu_);
  open_ = true;
}

void HandlerGate::close() {
  const bool waits = !queue_->isCurrent();
  std::function<void()> hook;
  {
    dispatch::MutexLock guard(mu_);
    open_ = false;
    if (!waits || !running_) return;
    hook = closeWaits_;
  }
  // The gate is closed with a handler running: no return before it ends.
  if (hook) hook();
  dispatch::MutexLock guard(mu_);
  while (running_) guard.wait(idle_);
}

void HandlerGate::onCloseWaits(std::function<void()> hook) {
  dispatch::MutexLock guard(mu_);
  closeWaits_ = std::move(hook);
}

bool HandlerGate::isOpen() const {
  dispatch::MutexLock guard(mu_);
  return open_;
}

}  // namespace platform
