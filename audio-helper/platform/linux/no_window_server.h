// Linux has no window server list: every call answers nothing.
//
// Threading: any thread; no state.
#pragma once

#include "audio-helper/platform/window_server.h"

namespace platform::linux_os {

class NoWindowServer final : public WindowServer {
 public:
  std::optional<WindowList> copyWindowInfo(std::uint32_t, std::uint32_t) override {
    return std::nullopt;
  }
};

}  // namespace platform::linux_os
