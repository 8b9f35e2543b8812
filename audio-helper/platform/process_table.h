// The kernel's process records: parent, short name and executable path of a
// process (sysctl KERN_PROC_PID, proc_name and proc_pidpath on macOS; /proc
// on Linux). Every answer is absent when the process is gone or the record
// cannot be read. Names and paths are valid UTF-8: bytes that are not come
// out as U+FFFD.
//
// Threading: any thread; implementations keep no state.
#pragma once

#include <sys/types.h>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::optional<pid_t> parentPid(pid_t pid) = 0;
  virtual std::optional<std::string> shortName(pid_t pid) = 0;
  virtual std::optional<std::string> executablePath(pid_t pid) = 0;
};

ProcessTable& processTable();
void installProcessTable(std::shared_ptr<ProcessTable> table);

}  // namespace platform
