// The kernel's process records read from /proc.
//
// Threading: any thread; no state.
#pragma once

#include "audio-helper/platform/process_table.h"

namespace platform::linux_os {

class ProcProcessTable final : public ProcessTable {
 public:
  // The PPid line of /proc/PID/status.
  std::optional<pid_t> parentPid(pid_t pid) override;
  // /proc/PID/comm without its line feed (the kernel's short name).
  std::optional<std::string> shortName(pid_t pid) override;
  // The target of /proc/PID/exe.
  std::optional<std::string> executablePath(pid_t pid) override;
};

}  // namespace platform::linux_os
