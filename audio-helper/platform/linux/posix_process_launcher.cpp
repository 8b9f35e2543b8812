/*
 * Launches tools with posix_spawn and hands back a PosixChild, which reads the child's output and
 * error pipes, waits for it and signals it. A process-wide list keeps the pids of children that
 * were dropped while still running. Each launch first reaps that list, then maps the path through
 * linuxInvocation and opens two close-on-exec pipes. It spawns with a clean signal state and
 * closes the write ends in the parent. It returns either the child or the system's message for the
 * error number of the failing call.
 */
#include "audio-helper/platform/linux/posix_process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"

// Passed to posix_spawn so that the child inherits the helper's environment.
extern char** environ;

namespace platform::linux_os {
namespace {

// Children whose last reference went away before they exited; reaped without
// blocking at the next launch.
dispatch::Mutex& orphanLock() {
  // Function-local statics exist from first use, whatever order static objects are made in.
  static dispatch::Mutex lock;
  return lock;
}
std::vector<pid_t>& orphans() REQUIRES(orphanLock()) {
  static std::vector<pid_t> pids;
  return pids;
}

// Polls each remembered pid without blocking. It drops the pid once it is reaped, or once waitpid
// says it is no longer a child to wait for. Children still running stay in the list for the next
// launch.
void reapOrphans() {
  dispatch::MutexLock guard(orphanLock());
  auto& pids = orphans();
  pids.erase(std::remove_if(pids.begin(), pids.end(),
                            [](pid_t pid) {
                              int status = 0;
                              const pid_t r = ::waitpid(pid, &status, WNOHANG);
                              return r == pid || (r < 0 && errno == ECHILD);
                            }),
             pids.end());
}

// Sets the descriptor to -1, so a second call on it does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int outputFd, int errorFd)
      : pid_(pid), outputFd_(outputFd), errorFd_(errorFd) {}

  // Closes the read ends first. If the child has not exited yet, its pid goes into the orphan list
  // so that a later launch can still reap it.
  ~PosixChild() override {
    closeFd(outputFd_);
    closeFd(errorFd_);
    if (!tryReap()) {
      dispatch::MutexLock guard(orphanLock());
      orphans().push_back(pid_);
    }
  }

  // Returns 0 at end of file, and also on any read error other than EINTR, so callers read until
  // they get 0.
  std::size_t read(Stream stream, char* buffer, std::size_t capacity) override {
    const int fd = stream == Stream::output ? outputFd_ : errorFd_;
    // The tool's two streams are read by two jobs at once; in virtual time
    // neither read may hold the other (or the clock) while the tool runs.
    return dispatch::blocking([fd, buffer, capacity]() -> std::size_t {
      for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
      }
    });
  }

  // Holds lock_ so that it cannot race tryReap. Once the child is reaped its pid may belong to
  // another process, so the pid is signalled only while unreaped.
  void terminate() override {
    dispatch::MutexLock guard(lock_);
    if (!reaped_) ::kill(pid_, SIGTERM);
  }

  void waitUntilExit() override {
    // Wait without reaping, so that `terminate` never signals a recycled pid.
    dispatch::blocking([pid = pid_] {
      siginfo_t info{};
      // WNOWAIT leaves the child waitable. The loop retries on EINTR and gives up on any other
      // error.
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;
      }
    });
    // Collects the exit status now, under the lock that terminate also takes.
    tryReap();
  }

 private:
  // True once the child is reaped (or cannot be waited for any more).
  bool tryReap() {
    dispatch::MutexLock guard(lock_);
    if (!reaped_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD also counts as reaped, so terminate stops signalling a pid this process can no
      // longer wait for.
      reaped_ = r == pid_ || (r < 0 && errno == ECHILD);
    }
    return reaped_;
  }

  const pid_t pid_;
  int outputFd_;
  int errorFd_;
  dispatch::Mutex lock_;
  bool reaped_ GUARDED_BY(lock_) = false;
};

// The system's text for an error number, such as "No such file or directory" for ENOENT.
std::string describe(int error) { return std::generic_category().message(error); }

}  // namespace

std::pair<std::string, std::vector<std::string>> PosixProcessLauncher::linuxInvocation(
    const std::string& path, const std::vector<std::string>& arguments) {
  // Only this path is rewritten. Example: "-F" "pntP" becomes "pntPf"; "pfn" already holds f and
  // stays as it is. A "-F" in last place has no list after it and is left alone.
  if (path == "/usr/sbin/lsof") {
    std::vector<std::string> adapted = arguments;
    for (std::size_t i = 0; i + 1 < adapted.size(); ++i) {
      if (adapted[i] == "-F" && adapted[i + 1].find('f') == std::string::npos) {
        adapted[i + 1] += 'f';
      }
    }
    return {"/usr/bin/lsof", adapted};
  }
  return {path, arguments};
}

ProcessLauncher::Launch PosixProcessLauncher::launch(const std::string& path,
                                                     const std::vector<std::string>& arguments) {
  reapOrphans();
  const auto [program, args] = linuxInvocation(path, arguments);

  int output[2] = {-1, -1};
  int error[2] = {-1, -1};
  if (::pipe2(output, O_CLOEXEC) != 0) return describe(errno);
  if (::pipe2(error, O_CLOEXEC) != 0) {
    // errno is saved because the close calls below may overwrite it.
    const int e = errno;
    closeFd(output[0]);
    closeFd(output[1]);
    return describe(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made onto stdout and stderr do not carry close-on-exec, while the original pipe
  // ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An empty mask, so the child blocks nothing, whatever the calling thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  // These two signals cannot be caught or ignored, so they need no reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // The broken-pipe signal keeps the disposition the helper inherited.
  sigdelset(&all, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags the mask and the default set above are not applied.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // argv[0] is the program path. The pointers point into program and args, which outlive the
  // posix_spawn call. The list ends in a null pointer.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns an error number rather than setting errno, so rc is what gets described on
  // failure.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);

  // The child has its own copies; the readers must see end of file when it
  // closes them.
  closeFd(output[1]);
  closeFd(error[1]);
  // On failure the read ends are closed as well, so no descriptor is left open.
  if (rc != 0) {
    closeFd(output[0]);
    closeFd(error[0]);
    return describe(rc);
  }
  // The child now owns both read ends and closes them when it is destroyed.
  return std::make_shared<PosixChild>(pid, output[0], error[0]);
}

}  // namespace platform::linux_os
