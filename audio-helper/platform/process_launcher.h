// Starting a system tool as a child process with its standard output and
// standard error on two pipes (NSTask with NSPipe on macOS, posix_spawn on
// Linux). The executable is given by absolute path, with no search of the
// executable path and no shell; each argument is one argument-vector entry.
// Standard input and the environment are inherited.
//
// Threading: `launch` from any thread. Of a `ChildProcess`, each stream is
// read by one thread at a time; `terminate` and `waitUntilExit` may be called
// from another thread while the streams are being read.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class ChildProcess {
 public:
  enum class Stream { output, error };

  virtual ~ChildProcess() = default;

  // Blocks until some bytes of `stream` are available and copies up to
  // `capacity` of them into `buffer`; 0 at end of file or once the stream
  // cannot be read any more.
  virtual std::size_t read(Stream stream, char* buffer, std::size_t capacity) = 0;

  // Asks the process to end (SIGTERM). Does nothing once it has been reaped.
  virtual void terminate() = 0;

  // Blocks until the process has exited, with no deadline of its own.
  virtual void waitUntilExit() = 0;
};

class ProcessLauncher {
 public:
  // The started process, or the platform's description of why it could not
  // be started.
  using Launch = std::variant<std::shared_ptr<ChildProcess>, std::string>;

  virtual ~ProcessLauncher() = default;
  virtual Launch launch(const std::string& path, const std::vector<std::string>& arguments) = 0;
};

ProcessLauncher& processLauncher();
void installProcessLauncher(std::shared_ptr<ProcessLauncher> launcher);

}  // namespace platform
