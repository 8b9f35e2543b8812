#include "audio-helper/platform/sim/sim_window_server.h"

namespace platform::sim {

void SimWindowServer::setWindowList(std::optional<WindowList> list) {
  dispatch::MutexLock guard(lock_);
  list_ = std::move(list);
}

std::vector<SimWindowServer::Call> SimWindowServer::calls() const {
  dispatch::MutexLock guard(lock_);
  return calls_;
}

std::optional<WindowList> SimWindowServer::copyWindowInfo(std::uint32_t options,
                                                          std::uint32_t relativeToWindow) {
  dispatch::MutexLock guard(lock_);
  calls_.push_back(Call{options, relativeToWindow});
  return list_;
}

}  // namespace platform::sim
