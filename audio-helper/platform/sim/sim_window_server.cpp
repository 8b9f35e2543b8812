#include "audio-helper/platform/sim/sim_window_server.h"

#include "audio-helper/platform/text.h"

namespace platform::sim {

void SimWindowServer::setWindowList(std::optional<WindowList> list) {
  // The platform's window descriptions hold Unicode text: bytes a test gives
  // that are not UTF-8 come out as U+FFFD, as they would from the platform.
  if (list) {
    for (auto& entry : *list) {
      if (!entry) continue;
      for (auto& [key, value] : *entry) {
        if (auto* text = std::get_if<std::string>(&value)) *text = toValidUtf8(*text);
      }
    }
  }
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
