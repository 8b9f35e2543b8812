#include "audio-helper/platform/window_server.h"

#include "audio-helper/platform/installed.h"

namespace platform {

WindowServer& windowServer() { return Installed<WindowServer>::get("WindowServer"); }

void installWindowServer(std::shared_ptr<WindowServer> server) {
  Installed<WindowServer>::install(std::move(server));
}

}  // namespace platform
