// Child processes on Linux: posix_spawn with two close-on-exec pipes. The
// child starts with an empty signal mask and every catchable signal at its
// default action, whatever the calling thread blocks or the helper ignores,
// so a SIGTERM from `terminate` ends it.
//
// The macOS tool paths the helper names are mapped to where Linux keeps the
// same tools, and the arguments are adapted where the Linux tool needs it
// to print the same shape: Linux lsof prints no file-descriptor lines for a
// field list without "f", so "f" is added to the list given after "-F".
//
// Children are reaped: by `waitUntilExit`, or when the last reference to a
// child is dropped, or, for a child still running then, at a later launch.
//
// Threading: see process_launcher.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "audio-helper/platform/process_launcher.h"

namespace platform::linux_os {

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  Launch launch(const std::string& path, const std::vector<std::string>& arguments) override;

  // The executable and arguments that run the tool a macOS path names.
  static std::pair<std::string, std::vector<std::string>> linuxInvocation(
      const std::string& path, const std::vector<std::string>& arguments);
};

}  // namespace platform::linux_os
