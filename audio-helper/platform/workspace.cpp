#include "audio-helper/platform/workspace.h"

#include "audio-helper/platform/installed.h"

namespace platform {

Workspace& workspace() { return Installed<Workspace>::get("Workspace"); }

void installWorkspace(std::shared_ptr<Workspace> impl) {
  Installed<Workspace>::install(std::move(impl));
}

}  // namespace platform
