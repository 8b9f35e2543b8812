/*
 * Hands out simulated child processes whose behaviour comes from the tool set for the path or from
 * the script. `launch` records each run and copies the tool and script under the launcher's lock,
 * then calls the script outside it. Each child reads its bytes from its own copy of the tool. All
 * children share the launcher's termination counter, so the count outlives the child.
 */
#include "audio-helper/platform/sim/sim_process_launcher.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {
namespace {

class SimChild final : public ChildProcess {
 public:
  SimChild(SimTool tool, dispatch::Time exitsAt, std::shared_ptr<SimTerminationCount> terminations)
      : tool_(std::move(tool)), exitsAt_(exitsAt), terminations_(std::move(terminations)) {}

  std::size_t read(Stream stream, char* buffer, std::size_t capacity) override {
    const bool isOutput = stream == Stream::output;
    dispatch::Semaphore& wake = isOutput ? outputWake_ : errorWake_;
    {
      dispatch::MutexLock guard(lock_);
      bool& started = isOutput ? outputStarted_ : errorStarted_;
      if (!started) {
        started = true;
        // The first read of each stream waits until the run's end time, unless that time has
        // passed or the child was terminated; later reads of that stream never wait.
        if (!terminated_ && exitsAt_ > dispatch::now()) {
          // Released so `terminate` can take the lock and signal while the reader waits.
          guard.unlock();
          // Woken or not, the state is read again under the lock below.
          (void)wake.wait(exitsAt_);
          guard.lock();
        }
      }
      // A terminated tool that honours termination reads as closed at once, but a stream that had
      // already delivered bytes goes on to its end.
      if (terminated_ && !tool_.ignoresTerminate && !delivered(isOutput)) return 0;
      const std::string& bytes = isOutput ? tool_.output : tool_.error;
      std::size_t& offset = isOutput ? outputOffset_ : errorOffset_;
      // Bytes go out in chunks of at most `capacity`: 5 bytes of output read with capacity 2 give
      // 2, 2, 1 and then 0.
      const std::size_t n = std::min(capacity, bytes.size() - offset);
      std::memcpy(buffer, bytes.data() + offset, n);
      offset += n;
      return n;
    }
  }

  void terminate() override {
    {
      dispatch::MutexLock guard(terminations_->lock);
      // Every call counts, including repeats on an already terminated child and calls on a tool
      // that ignores them.
      ++terminations_->count;
    }
    dispatch::MutexLock guard(lock_);
    if (terminated_) return;
    terminated_ = true;
    if (!tool_.ignoresTerminate) {
      outputWake_.signal();
      errorWake_.signal();
    }
  }

  void waitUntilExit() override {}

 private:
  // True when the stream had begun to deliver before the termination.
  bool delivered(bool isOutput) const REQUIRES(lock_) {
    return (isOutput ? outputOffset_ : errorOffset_) > 0;
  }

  const SimTool tool_;
  const dispatch::Time exitsAt_;
  const std::shared_ptr<SimTerminationCount> terminations_;
  dispatch::Semaphore outputWake_;
  dispatch::Semaphore errorWake_;
  dispatch::Mutex lock_;
  bool terminated_ GUARDED_BY(lock_) = false;
  bool outputStarted_ GUARDED_BY(lock_) = false;
  bool errorStarted_ GUARDED_BY(lock_) = false;
  std::size_t outputOffset_ GUARDED_BY(lock_) = 0;
  std::size_t errorOffset_ GUARDED_BY(lock_) = 0;
};

}  // namespace

void SimProcessLauncher::setTool(const std::string& path, SimTool tool) {
  dispatch::MutexLock guard(lock_);
  tools_[path] = std::move(tool);
}

void SimProcessLauncher::setScript(Script script) {
  dispatch::MutexLock guard(lock_);
  script_ = std::move(script);
}

std::vector<SimProcessLauncher::Run> SimProcessLauncher::runs() const {
  dispatch::MutexLock guard(lock_);
  return runs_;
}

std::size_t SimProcessLauncher::runCount(const std::string& path) const {
  dispatch::MutexLock guard(lock_);
  return static_cast<std::size_t>(
      std::count_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.path == path; }));
}

std::size_t SimProcessLauncher::terminations() const {
  dispatch::MutexLock guard(terminations_->lock);
  return terminations_->count;
}

void SimProcessLauncher::clearRecords() {
  {
    dispatch::MutexLock guard(lock_);
    runs_.clear();
  }
  dispatch::MutexLock guard(terminations_->lock);
  terminations_->count = 0;
}

ProcessLauncher::Launch SimProcessLauncher::launch(const std::string& path,
                                                   const std::vector<std::string>& arguments) {
  SimTool tool;
  Script script;
  {
    dispatch::MutexLock guard(lock_);
    runs_.push_back(Run{path, arguments});
    script = script_;
    const auto it = tools_.find(path);
    if (it != tools_.end()) {
      tool = it->second;
    } else {
      tool.spawnError = "No such file or directory";
    }
  }
  // The script's answer replaces the tool that was found, including the spawn error of an unset
  // path.
  if (script) tool = script(path, arguments);
  if (tool.spawnError) return *tool.spawnError;
  // The end time runs from launch, not from the first read.
  const dispatch::Time exitsAt = dispatch::after(tool.runsFor);
  return std::make_shared<SimChild>(std::move(tool), exitsAt, terminations_);
}

}  // namespace platform::sim
