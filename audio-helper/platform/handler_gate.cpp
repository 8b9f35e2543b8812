#include "audio-helper/platform/handler_gate.h"

namespace platform {

void HandlerGate::open() {
  dispatch::MutexLock guard(mu_);
  open_ = true;
}

void HandlerGate::close() {
  const bool waits = !queue_->isCurrent();
  dispatch::MutexLock guard(mu_);
  open_ = false;
  while (waits && running_) guard.wait(idle_);
}

bool HandlerGate::isOpen() const {
  dispatch::MutexLock guard(mu_);
  return open_;
}

}  // namespace platform
