// Linux has no Dock, no Mission Control and no WindowServer window list: the
// running-application list has no Dock and the window list is unavailable.

#include "addons/mission-control/window_system.h"

namespace window_system {
namespace {

class NoWindowSystem final : public WindowSystem {
 public:
  std::optional<int32_t> firstRunningApplicationPID(const std::string&) override {
    return std::nullopt;
  }
  bool activeDisplayList(uint32_t, std::vector<uint32_t>* displays) override {
    displays->clear();
    return false;
  }
  std::optional<std::vector<WindowInfo>> copyWindowInfo(uint32_t, uint32_t) override {
    return std::nullopt;
  }
  Rect displayBounds(uint32_t) override { return {}; }
};

}  // namespace

WindowSystem& windowSystem() {
  static NoWindowSystem instance;
  return instance;
}

}  // namespace window_system
