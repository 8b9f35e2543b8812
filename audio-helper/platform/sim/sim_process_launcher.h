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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/platform/dispatch/dispatch.h"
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
  mutable std::mutex lock_;
  std::map<std::string, SimTool> tools_;
  Script script_;
  std::vector<Run> runs_;
  // Shared with the children, which count terminations after a run ends.
  std::shared_ptr<std::mutex> recordLock_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::size_t> terminations_ = std::make_shared<std::size_t>(0);
};

}  // namespace platform::sim
