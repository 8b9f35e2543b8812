/*
 * Looks up and installs the process-wide launcher through `Installed<ProcessLauncher>`; the
 * installer supplies the launcher itself.
 */
#include "audio-helper/platform/process_launcher.h"

#include "audio-helper/platform/installed.h"

namespace platform {

ProcessLauncher& processLauncher() { return Installed<ProcessLauncher>::get("ProcessLauncher"); }

void installProcessLauncher(std::shared_ptr<ProcessLauncher> launcher) {
  Installed<ProcessLauncher>::install(std::move(launcher));
}

}  // namespace platform
