/*
 * Starts a program with posix_spawn, gives it a pipe for standard output, standard error and, when
 * asked, descriptor 3, then reads them all until each ends and collects the exit status. Standard
 * input is closed, /dev/null, or one end of a socket pair whose other end is read into
 * result.input. Launch names the descriptors to close, extra environment entries placed before the
 * inherited ones, a callback given the child's PID, and a guard time after which the child is
 * killed. The result is returned only after waitpid.
 */
#include "tests/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace process_testing {

namespace {

// True when `fd` is listed in launch.closed, so the child starts without that descriptor.
bool isClosed(const Launch& launch, int fd) {
  return std::find(launch.closed.begin(), launch.closed.end(), fd) != launch.closed.end();
}

// Reads every pipe until each has ended; kills the child once `guard` has
// passed.
void drain(std::vector<int> fds, const std::vector<std::string*>& sinks, pid_t child,
           std::chrono::seconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  std::size_t open = fds.size();
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The timeout is the time left before the deadline, floored at zero; once it has passed, poll
    // returns zero at once and the child gets SIGKILL, after which its pipes end and the loop
    // finishes.
    const int ready = poll(polled.data(), polled.size(), std::max<int>(0, left.count()));
    if (ready == 0) kill(child, SIGKILL);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      // A descriptor of -1 marks an ended pipe; poll ignores negative descriptors too.
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(polled[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(polled[i].fd);
        polled[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments,
                         const Launch& launch) {
  ProcessResult result;
  // Standard output, standard error and (when read) descriptor 3.
  std::vector<int> childFds = {1, 2};
  if (launch.readEvents) childFds.push_back(3);
  std::vector<std::string*> sinks;
  // ours and sinks are filled in the same order, so drain pairs ours[i] with sinks[i].
  std::vector<int> ours, theirs;  // each pipe's read and write end
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int inputSocket[2] = {-1, -1};
  if (isClosed(launch, 0)) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (launch.inputSocket) {
    // The close-on-exec flag keeps our ends out of the child; the dup2 copy at descriptor 0 does
    // not carry it.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputSocket) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    posix_spawn_file_actions_adddup2(&actions, inputSocket[1], 0);
    ours.push_back(inputSocket[0]);
    theirs.push_back(inputSocket[1]);
    sinks.push_back(&result.input);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  for (int fd : childFds) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ours.push_back(ends[0]);
    theirs.push_back(ends[1]);
    sinks.push_back(fd == 1 ? &result.out : fd == 2 ? &result.err : &result.events);
    // A descriptor the child must not have still gets a pipe, so its sink simply stays empty.
    if (isClosed(launch, fd)) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
    }
  }
  if (!launch.readEvents && isClosed(launch, 3)) posix_spawn_file_actions_addclose(&actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment(launch.environment);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends must close here, or the reads never see end of file and only the
  // guard would end the wait.
  for (int fd : theirs) close(fd);
  if (spawned != 0) {
    for (int fd : ours) close(fd);
    throw std::runtime_error("cannot start " + path);
  }
  if (launch.started) launch.started(child);
  drain(ours, sinks, child, launch.guard);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Neither exited nor signaled leaves exited false and signal unset.
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace process_testing
