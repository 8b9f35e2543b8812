// A private sound server for the tests of the Linux audio backend, started
// by `scripts/pulse-server` in a fresh directory of its own: a speaker
// (the default output) and two microphones, "mic1" (the default input) and
// "mic2", each hearing what is played into its feed sink ("mic1_feed",
// "mic2_feed"). The fixture points PULSE_SERVER at it for as long as it
// lives, restores the variable and stops the daemon by its pid when it goes.
//
// Threading: the test's thread.
#pragma once

#include <string>

namespace platform::linux_os::pulse::testing {

class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // False when the daemon could not be started (the test should fail).
  bool running() const { return running_; }
  const std::string& address() const { return address_; }
  const std::string& directory() const { return directory_; }

  void stop();
  bool start();
  // Runs a shell command line with PULSE_SERVER set to this server (pactl,
  // pacat ...); its exit status.
  int run(const std::string& commandLine) const;

 private:
  std::string directory_;
  std::string address_;
  std::string previousServer_;
  bool hadPreviousServer_ = false;
  bool running_ = false;
};

}  // namespace platform::linux_os::pulse::testing
