// A simulated kernel process table: the test adds and removes processes.
// Unknown processes have no records.
//
// Threading: any thread; a leaf lock guards the table.
#pragma once

#include <map>

#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/process_table.h"

namespace platform::sim {

class SimProcessTable final : public ProcessTable {
 public:
  struct Process {
    pid_t parent = 1;
    std::optional<std::string> shortName;
    std::optional<std::string> executablePath;
  };

  // --- knobs the test sets ---
  void addProcess(pid_t pid, Process process);
  void removeProcess(pid_t pid);

  // --- ProcessTable ---
  std::optional<pid_t> parentPid(pid_t pid) override;
  std::optional<std::string> shortName(pid_t pid) override;
  std::optional<std::string> executablePath(pid_t pid) override;

 private:
  dispatch::Mutex lock_;
  std::map<pid_t, Process> processes_ GUARDED_BY(lock_);
};

}  // namespace platform::sim
