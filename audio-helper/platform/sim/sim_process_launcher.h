// Simulated system tools: the test says, per executable path, whether a run
// fails to start, what it writes on its two streams and how long (on the
// runtime's clock) it takes before it closes them; or gives a script that
// decides per run from the path and the arguments. Paths the test did not
// set fail to start with "No such file or directory".
//
// A run "takes" its time by making the readers wait on a simulation-aware
// semaphore, so under virtual time a slow or hung tool costs no real time,
// and `terminate` ends such a wait at once unless the tool ignores it.
//
// Threading: any thread; a leaf lock guards the knobs and records.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/process_launcher.h"

namespace platform::sim {

// How one simulated run behaves.
struct SimTool {
  std::optional<std::string> spawnError;  // the launch fails with this description
  std::string output;                     // bytes on standard output
  std::string error;                      // bytes on standard error
  dispatch::Duration runsFor{0};          // until it writes and closes both streams
  bool ignoresTerminate = false;          // keeps running after SIGTERM
};

// The terminations of every run of one launcher, counted by the runs.
struct SimTerminationCount {
  dispatch::Mutex lock;
  std::size_t count GUARDED_BY(lock) = 0;
};

class SimProcessLauncher final : public ProcessLauncher {
 public:
  using Script =
      std::function<SimTool(const std::string& path, const std::vector<std::string>& arguments)>;

  // --- knobs the test sets ---
  void setTool(const std::string& path, SimTool tool);
  // Decides every run; takes precedence over `setTool`.
  void setScript(Script script);

  // --- records the test reads ---
  struct Run {
    std::string path;
    std::vector<std::string> arguments;
  };
  std::vector<Run> runs() const;
  std::size_t runCount(const std::string& path) const;
  std::size_t terminations() const;
  void clearRecords();

  // --- ProcessLauncher ---
  Launch launch(const std::string& path, const std::vector<std::string>& arguments) override;

 private:
  mutable dispatch::Mutex lock_;
  std::map<std::string, SimTool> tools_ GUARDED_BY(lock_);
  Script script_ GUARDED_BY(lock_);
  std::vector<Run> runs_ GUARDED_BY(lock_);
  // Shared with the children, which count terminations after a run ends.
  std::shared_ptr<SimTerminationCount> terminations_ = std::make_shared<SimTerminationCount>();
};

}  // namespace platform::sim
