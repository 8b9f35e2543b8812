#include "audio-helper/platform/sim/sim_process_launcher.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {
namespace {

class SimChild final : public ChildProcess {
 public:
  SimChild(SimTool tool, dispatch::Time exitsAt, std::shared_ptr<std::mutex> recordLock,
           std::shared_ptr<std::size_t> terminations)
      : tool_(std::move(tool)),
        exitsAt_(exitsAt),
        recordLock_(std::move(recordLock)),
        terminations_(std::move(terminations)) {}

  std::size_t read(Stream stream, char* buffer, std::size_t capacity) override {
    const bool isOutput = stream == Stream::output;
    dispatch::Semaphore& wake = isOutput ? outputWake_ : errorWake_;
    {
      std::unique_lock<std::mutex> guard(lock_);
      bool& started = isOutput ? outputStarted_ : errorStarted_;
      if (!started) {
        started = true;
        if (!terminated_ && exitsAt_ > dispatch::now()) {
          guard.unlock();
          // Woken or not, the state is read again under the lock below.
          (void)wake.wait(exitsAt_);
          guard.lock();
        }
      }
      if (terminated_ && !tool_.ignoresTerminate && !delivered(isOutput)) return 0;
      const std::string& bytes = isOutput ? tool_.output : tool_.error;
      std::size_t& offset = isOutput ? outputOffset_ : errorOffset_;
      const std::size_t n = std::min(capacity, bytes.size() - offset);
      std::memcpy(buffer, bytes.data() + offset, n);
      offset += n;
      return n;
    }
  }

  void terminate() override {
    {
      std::lock_guard<std::mutex> guard(*recordLock_);
      ++*terminations_;
    }
    std::lock_guard<std::mutex> guard(lock_);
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
  bool delivered(bool isOutput) const { return (isOutput ? outputOffset_ : errorOffset_) > 0; }

  const SimTool tool_;
  const dispatch::Time exitsAt_;
  std::shared_ptr<std::mutex> recordLock_;
  std::shared_ptr<std::size_t> terminations_;
  dispatch::Semaphore outputWake_;
  dispatch::Semaphore errorWake_;
  std::mutex lock_;
  bool terminated_ = false;
  bool outputStarted_ = false;
  bool errorStarted_ = false;
  std::size_t outputOffset_ = 0;
  std::size_t errorOffset_ = 0;
};

}  // namespace

void SimProcessLauncher::setTool(const std::string& path, SimTool tool) {
  std::lock_guard<std::mutex> guard(lock_);
  tools_[path] = std::move(tool);
}

void SimProcessLauncher::setScript(Script script) {
  std::lock_guard<std::mutex> guard(lock_);
  script_ = std::move(script);
}

std::vector<SimProcessLauncher::Run> SimProcessLauncher::runs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return runs_;
}

std::size_t SimProcessLauncher::runCount(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<std::size_t>(
      std::count_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.path == path; }));
}

std::size_t SimProcessLauncher::terminations() const {
  std::lock_guard<std::mutex> guard(*recordLock_);
  return *terminations_;
}

void SimProcessLauncher::clearRecords() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    runs_.clear();
  }
  std::lock_guard<std::mutex> guard(*recordLock_);
  *terminations_ = 0;
}

ProcessLauncher::Launch SimProcessLauncher::launch(const std::string& path,
                                                   const std::vector<std::string>& arguments) {
  SimTool tool;
  Script script;
  {
    std::lock_guard<std::mutex> guard(lock_);
    runs_.push_back(Run{path, arguments});
    script = script_;
    const auto it = tools_.find(path);
    if (it != tools_.end()) {
      tool = it->second;
    } else {
      tool.spawnError = "No such file or directory";
    }
  }
  if (script) tool = script(path, arguments);
  if (tool.spawnError) return *tool.spawnError;
  const dispatch::Time exitsAt = dispatch::after(tool.runsFor);
  return std::make_shared<SimChild>(std::move(tool), exitsAt, recordLock_, terminations_);
}

}  // namespace platform::sim
