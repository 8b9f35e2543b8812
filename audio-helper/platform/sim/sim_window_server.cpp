#include "audio-helper/platform/sim/sim_window_server.h"

namespace platform::sim {

void SimWindowServer::setWindowList(std::optional<WindowList> list) {
  std::lock_guard<std::mutex> guard(lock_);
  list_ = std::move(list);
}

std::vector<SimWindowServer::Call> SimWindowServer::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::optional<WindowList> SimWindowServer::copyWindowInfo(std::uint32_t options,
                                                          std::uint32_t relativeToWindow) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back(Call{options, relativeToWindow});
  return list_;
}

}  // namespace platform::sim
