#include "audio-helper/tools/fault-sim/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace fault_sim {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {ends[0], ends[1]};
}

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::array<Pipe, 4>& pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[0].read, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1].write, 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[2].write, 2);
  posix_spawn_file_actions_adddup2(&actions, pipes[3].write, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

// The frame reader's pace: as fast as it can, except at its pauses.
class Pace {
 public:
  explicit Pace(std::vector<ReaderPause> pauses) : pauses_(std::move(pauses)) {
    std::sort(pauses_.begin(), pauses_.end(),
              [](const auto& a, const auto& b) { return a.afterBytes < b.afterBytes; });
  }

  // Whether the frame pipe is read now, after `read` bytes of it.
  bool reading(std::uint64_t read) {
    if (waiting_) return forGood_ ? false : helperNow_ >= waitUntil_ ? resume() : false;
    if (next_ >= pauses_.size() || read < pauses_[next_].afterBytes) return true;
    const ReaderPause& p = pauses_[next_];
    if (p.forGood || p.helperPause.count() > 0) {
      forGood_ = p.forGood;
      waiting_ = true;
      waitUntil_ = helperNow_ + std::uint64_t(p.helperPause.count()) * 1'000'000;
      return false;
    }
    std::this_thread::sleep_for(p.pause);
    return resume();
  }

  // Before a read of the frame pipe: the most to read.
  std::size_t beforeRead(std::size_t most) {
    if (slowReadsLeft_ == 0) return most;
    --slowReadsLeft_;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::min<std::size_t>(most, 4096);
  }

  // The helper's clock, from its last heartbeat among `lines`.
  void noteEvents(std::string_view lines) {
    static constexpr std::string_view kHeartbeat = R"("ev":"heartbeat","ts":)";
    for (auto at = lines.find(kHeartbeat); at != std::string_view::npos;
         at = lines.find(kHeartbeat, at + 1)) {
      helperNow_ = std::strtoull(lines.data() + at + kHeartbeat.size(), nullptr, 10);
    }
  }

  // The events have ended: the helper's clock moves no more.
  void helperEnded() { helperNow_ = std::numeric_limits<std::uint64_t>::max(); }

  bool stoppedForGood() const { return forGood_; }

 private:
  bool resume() {
    slowReadsLeft_ = pauses_[next_].slowReads;
    waiting_ = false;
    ++next_;
    return true;
  }

  std::vector<ReaderPause> pauses_;
  std::size_t next_ = 0;
  int slowReadsLeft_ = 0;
  std::uint64_t helperNow_ = 0;
  // While a pause waits on the helper's clock: the helper's time it ends at.
  // (A plain pair, not an optional: GCC 12 at -O2 takes the optional's value
  // for uninitialised.)
  bool waiting_ = false;
  std::uint64_t waitUntil_ = 0;
  bool forGood_ = false;
};

// Reads the three output pipes until all have ended (the frames: or the
// reader has stopped for good) or the guard passes: the first to `frames`
// at the reader's pace, the others into `kept`.
bool drain(const std::array<int, 3>& fds, const FrameSink& frames, Pace& pace,
           std::array<std::string*, 2> kept, std::chrono::steady_clock::time_point deadline) {
  std::array<bool, 3> open = {true, true, true};
  std::vector<char> buffer(1 << 20);
  std::uint64_t frameBytes = 0;
  while ((open[0] && !pace.stoppedForGood()) || open[1] || open[2]) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!open[1]) pace.helperEnded();
    const bool readFrames = open[0] && pace.reading(frameBytes);
    pollfd polls[3];
    for (int i = 0; i < 3; ++i) polls[i] = {open[i] ? fds[i] : -1, POLLIN, 0};
    if (!readFrames) polls[0].fd = -1;
    if (::poll(polls, 3, int(std::min<long long>(left.count(), 1000))) < 0) continue;
    for (int i = 0; i < 3; ++i) {
      if (!open[i] || polls[i].fd < 0 || polls[i].revents == 0) continue;
      const std::size_t most = i == 0 ? pace.beforeRead(buffer.size()) : buffer.size();
      const ssize_t n = ::read(fds[i], buffer.data(), most);
      if (n == 0) open[i] = false;
      if (n <= 0) continue;
      const std::string_view bytes(buffer.data(), std::size_t(n));
      if (i == 0) {
        frameBytes += std::uint64_t(n);
        frames(bytes);
      } else {
        kept[std::size_t(i - 1)]->append(bytes);
        if (i == 1) pace.noteEvents(bytes);
      }
    }
  }
  return true;
}

}  // namespace

ChildOutput runChild(const std::string& program, const std::vector<std::string>& arguments,
                     std::chrono::seconds guard, const FrameSink& frames,
                     std::vector<ReaderPause> pauses) {
  // stdin, stdout, stderr, events
  const std::array<Pipe, 4> pipes = {makePipe(), makePipe(), makePipe(), makePipe()};
  // A roomy frame pipe: fewer wake-ups on both sides (the system's ceiling
  // applies; a refusal leaves the default).
  ::fcntl(pipes[1].write, F_SETPIPE_SZ, 1 << 20);
  const pid_t pid = spawn(program, arguments, pipes);
  ::close(pipes[0].read);
  for (int i = 1; i < 4; ++i) ::close(pipes[i].write);
  ChildOutput out;
  Pace pace(std::move(pauses));
  const bool ended =
      drain({pipes[1].read, pipes[3].read, pipes[2].read}, frames, pace,
            {&out.events, &out.diagnostics}, std::chrono::steady_clock::now() + guard);
  if (!ended) {
    out.killedAfterGuard = true;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(pipes[0].write);  // standard input stays open until the child has ended
  for (int i = 1; i < 4; ++i) ::close(pipes[i].read);
  out.exited = WIFEXITED(status);
  out.exitStatus = out.exited ? WEXITSTATUS(status) : -1;
  out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return out;
}

}  // namespace fault_sim
