/*
 * Starts a sound daemon through the `pulse-server` script in a temporary directory made by
 * `mkdtemp`. It takes the first word the script prints as the server address and exports it as
 * `PULSE_SERVER`. The destructor stops the daemon, puts the variable back as it was before
 * construction (or removes it), and deletes the directory. `start` and `stop` can be called again
 * in between, and `run` gives one command line the address.
 */
#include "audio-helper/platform/linux/pulse/testing/private_server.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

namespace platform::linux_os::pulse::testing {

namespace {

std::string script() { return std::string(OSTREL_SOURCE_DIR) + "/scripts/pulse-server"; }

// The first word of what `commandLine` prints.
std::string firstWord(const std::string& commandLine) {
  std::string out;
  if (FILE* pipe = popen(commandLine.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // A failed `popen` or a non-zero exit status leaves `out` empty, so the result is empty too.
    if (pclose(pipe) != 0) out.clear();
  }
  return out.substr(0, out.find_first_of(" \n"));
}

}  // namespace

PrivateServer::PrivateServer() {
  char pattern[] = "/tmp/ostrel-pulse-XXXXXX";
  // If `mkdtemp` fails, `directory_` stays empty and `start` never runs the script.
  if (const char* made = mkdtemp(pattern)) directory_ = made;
  if (const char* previous = getenv("PULSE_SERVER")) {
    previousServer_ = previous;
    hadPreviousServer_ = true;
  }
  start();
}

PrivateServer::~PrivateServer() {
  stop();
  if (hadPreviousServer_)
    setenv("PULSE_SERVER", previousServer_.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

bool PrivateServer::start() {
  // This does nothing while already running; an empty address counts as a failed start.
  if (!running_ && !directory_.empty()) {
    address_ = firstWord(script() + " start " + directory_);
    running_ = !address_.empty();
    if (running_) setenv("PULSE_SERVER", address_.c_str(), 1);
  }
  return running_;
}

void PrivateServer::stop() {
  if (!running_) return;
  // Cleared before the script runs, and its exit status is ignored.
  running_ = false;
  const std::string commandLine = script() + " stop " + directory_;
  [[maybe_unused]] int status = system(commandLine.c_str());  // best effort at teardown
}

int PrivateServer::run(const std::string& commandLine) const {
  // The address is set only in that command's environment; the return value is `system`'s raw
  // status.
  return system(("PULSE_SERVER=" + address_ + " " + commandLine).c_str());
}

}  // namespace platform::linux_os::pulse::testing
