/*
 * Runs a child program with its descriptors 0 to 3 on pipes and collects what it writes while the
 * test drives it. The constructor spawns the child and starts a reader thread. The reader thread
 * polls the frame, event and diagnostic pipes and fills `outcome_` under `lock_`. The test thread
 * changes the reading settings through `changeSettings`, which wakes the reader through the
 * `wake_` pipe and blocks until the reader has picked up the change. `wait` reaps the child and
 * completes the frame report. The destructor kills a child that is still running and then stops
 * the reader.
 */
#include "tests/capture_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

// Passed to `posix_spawn`, so the child inherits the test process's environment.
extern char** environ;

namespace process_testing {

std::vector<std::string> CaptureOutcome::eventTypes() const {
  std::vector<std::string> types;
  for (const auto& e : events) {
    const std::string type = e.value("ev", "");
    // Unlike `count`, heartbeats and levels are skipped here, so a type list stays stable however
    // long the run lasts.
    if (type != "heartbeat" && type != "levels") types.push_back(type);
  }
  return types;
}

std::size_t CaptureOutcome::count(const std::string& type) const {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const auto& e) { return e.value("ev", "") == type; }));
}

std::map<std::string, std::vector<nlohmann::json>> CaptureOutcome::framesDropped() const {
  std::map<std::string, std::vector<nlohmann::json>> out;
  for (const auto& e : events) {
    if (e.value("ev", "") == "warning" && e.value("code", "") == "frames-dropped") {
      // Warnings are grouped by their "track" string, and each group keeps the order in which the
      // warnings arrived.
      out[e["track"].get<std::string>()].push_back(e);
    }
  }
  return out;
}

nlohmann::json toneMachine(const nlohmann::json& extra) {
  nlohmann::json scenario = {
      {"machine",
       {{"devices",
         {{{"id", "mic"},
           {"name", "Studio Mic"},
           {"transport", "usb"},
           {"rateHz", 44100},
           {"inputChannels", 1},
           {"bufferFrames", 4096},
           {"audio", {{"kind", "tone"}, {"hz", 440}, {"amplitude", 0.3}}}},
          {{"id", "speakers"},
           {"name", "Speakers"},
           {"transport", "builtIn"},
           {"rateHz", 48000},
           {"outputChannels", 2}}}},
        {"defaultInput", "mic"},
        {"defaultOutput", "speakers"},
        {"systemAudio", {{"kind", "tone"}, {"hz", 660}, {"amplitude", 0.2}}}}}};
  // `update` replaces whole top-level keys. An `extra` that carries "machine" therefore replaces
  // the entire machine rather than merging into it.
  scenario.update(extra);
  return scenario;
}

namespace {

void makePipe(int fds[2]) {
  // Close-on-exec keeps every pipe end out of the child. The file actions' `dup2` copies onto
  // descriptors 0 to 3 do not carry the flag, so only those reach the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting the member to -1 makes a second close harmless, and it is how `readLoop` tells that
  // a pipe has ended.
  fd = -1;
}

}  // namespace

CaptureChild::CaptureChild(const std::string& path, const std::vector<std::string>& arguments,
                           double rate, bool keepSamples, const std::string& framesCopy) {
  if (!framesCopy.empty()) {
    framesCopy_.open(framesCopy, std::ios::binary | std::ios::trunc);
    if (!framesCopy_) throw std::runtime_error("cannot write " + framesCopy);
  }
  // The check runs on the reader thread under the lock, so the samples may
  // go straight into the outcome.
  inspect::FrameReader::OnFrame keep;
  if (keepSamples) {
    keep = [this](const inspect::FrameHeader& header, std::span<const float> samples,
                  std::uint64_t) {
      if (header.nframes == 0) return;
      // Each entry holds `nframes` frames, each with `channels` samples. For example, 960 samples
      // with `nframes` 480 gives 2 channels, and each pair is averaged into one of the 480 kept
      // values.
      const std::size_t channels = samples.size() / header.nframes;
      auto& kept = outcome_.samples[header.track];
      for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[i + c];
        kept.push_back(sum / static_cast<float>(channels));
      }
    };
  }
  check_ = std::make_unique<inspect::StreamCheck>(rate, std::move(keep));
  int in[2], out[2], ev[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(ev);
  makePipe(err);
  makePipe(wake_);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child sees its frames on 1, diagnostics on 2 and events on 3, and reads standard input on
  // 0.
  posix_spawn_file_actions_adddup2(&actions, ev[1], 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, piped;
  sigemptyset(&none);
  sigemptyset(&piped);
  sigaddset(&piped, SIGPIPE);
  // The child starts with no signal blocked, whatever mask the test thread has.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // SIGPIPE ignored across exec: set it in this process around the spawn.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ);
  ::sigaction(SIGPIPE, &previous, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends are closed here, so each pipe reaches end of file once the child closes its
  // copy. Without this, the reader would never see end of file.
  for (int fd : {in[0], out[1], ev[1], err[1]}) ::close(fd);
  stdin_ = in[1];
  out_ = out[0];
  events_ = ev[0];
  err_ = err[0];
  if (spawned != 0) throw std::runtime_error("cannot start " + path);
  // The reader starts last, once every descriptor member is set.
  reader_ = std::thread([this] { readLoop(); });
}

CaptureChild::~CaptureChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // `wait` reaps the killed child and sets `pid_` to -1. The kill is skipped after an earlier
    // `wait`, so a reused process ID is never hit.
    wait(std::chrono::seconds(5));
  }
  if (reader_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      quit_ = true;
    }
    // The byte wakes a reader that is blocked in `poll`, so it can see `quit_`.
    if (::write(wake_[1], "x", 1) < 0) {
    }
    reader_.join();
  }
  for (int* fd : {&stdin_, &out_, &events_, &err_, &wake_[0], &wake_[1]}) closeFd(*fd);
}

void CaptureChild::readLoop() {
  char chunk[65536];
  for (;;) {
    bool readFrames = false;
    bool readEvents = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Each pass starts by applying the settings and recording `settings_` in `followed_`, which
      // lets `changeSettings` return.
      if (closeFrames_) closeFd(out_);
      followed_ = settings_;
      readFrames = readFrames_ && out_ >= 0;
      readEvents = readEvents_ && events_ >= 0;
      // End of file holds once standard error has ended and neither the frames nor the events are
      // being read, whether they ended or were stopped.
      eof_ = !readEvents && err_ < 0 && !readFrames;
      changed_.notify_all();
      if (eof_ || quit_) break;
    }
    // `poll` ignores negative descriptors, so stopped or ended pipes drop out. The wake pipe is
    // always watched.
    pollfd fds[4] = {{wake_[0], POLLIN, 0},
                     {readFrames ? out_ : -1, POLLIN, 0},
                     {readEvents ? events_ : -1, POLLIN, 0},
                     {err_, POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      // One read drains every pending wake byte, so several wakes collapse into one pass.
      if (::read(wake_[0], chunk, sizeof chunk) < 0) {
      }
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 1; i < 4; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file. A hang-up reported by `poll` also arrives here as a zero-byte read.
      if (n <= 0) {
        closeFd(i == 1 ? out_ : i == 2 ? events_ : err_);
        continue;
      }
      const std::string_view bytes(chunk, static_cast<std::size_t>(n));
      if (i == 1) {
        outcome_.frameBytes += bytes.size();
        if (framesCopy_.is_open()) framesCopy_.write(chunk, n);
        check_->feed(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(chunk),
                                                    bytes.size()));
      } else if (i == 3) {
        outcome_.diagnostics.append(bytes);
      } else {
        eventBuffer_.append(bytes);
        // Only complete lines are parsed. With "{a}\n{b" in the buffer, {a} is parsed and "{b"
        // waits for the rest of its line.
        for (auto end = eventBuffer_.find('\n'); end != std::string::npos;
             end = eventBuffer_.find('\n')) {
          outcome_.events.push_back(nlohmann::json::parse(eventBuffer_.substr(0, end)));
          eventBuffer_.erase(0, end + 1);
        }
      }
    }
    changed_.notify_all();
  }
}

bool CaptureChild::waitFor(const Predicate& done, std::chrono::seconds guard) {
  std::unique_lock<std::mutex> lock(lock_);
  // The predicate also stops the wait at end of file. Testing `done` again tells real success
  // apart from an early end.
  return changed_.wait_for(lock, guard, [&] { return done(outcome_.events) || eof_; }) &&
         done(outcome_.events);
}

bool CaptureChild::waitForEvent(const std::string& type, std::size_t times) {
  return waitFor([&](const std::vector<nlohmann::json>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
             return e.value("ev", "") == type;
           })) >= times;
  });
}

bool CaptureChild::waitForFrameBytes(std::uint64_t bytes, std::chrono::seconds guard) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, guard, [&] { return outcome_.frameBytes >= bytes || eof_; }) &&
         outcome_.frameBytes >= bytes;
}

CaptureOutcome CaptureChild::outcomeSoFar() {
  std::lock_guard<std::mutex> guard(lock_);
  return outcome_;
}

void CaptureChild::closeStdin() { closeFd(stdin_); }

void CaptureChild::sendSignal(int signo) { ::kill(pid_, signo); }

void CaptureChild::stopReadingFrames() { setReading(readFrames_, false); }

void CaptureChild::resumeReadingFrames() { setReading(readFrames_, true); }

bool CaptureChild::pauseFrames(std::chrono::seconds time) {
  stopReadingFrames();
  std::uint64_t until = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& e : outcome_.events) {
      // The last heartbeat's "ts" is the child's current clock. With ts 5 s and a time of 30 s,
      // the wait lasts until a heartbeat at 35 s or later is the newest event. With no heartbeat
      // yet, the count starts at 0.
      if (e.value("ev", "") == "heartbeat") until = e["ts"].get<std::uint64_t>();
    }
  }
  until += static_cast<std::uint64_t>(std::chrono::nanoseconds(time).count());
  return waitFor([&](const std::vector<nlohmann::json>& events) {
    return !events.empty() && events.back().value("ev", "") == "heartbeat" &&
           events.back()["ts"].get<std::uint64_t>() >= until;
  });
}

void CaptureChild::stopReadingEvents(bool fill) {
  setReading(readEvents_, false);
  if (!fill) return;
  // The child's descriptor 3 is the write end of the event pipe, so opening it through /proc fills
  // the pipe the test stopped reading.
  const std::string path = "/proc/" + std::to_string(pid_) + "/fd/3";
  // Non-blocking mode makes a write fail once the pipe is full, which ends both loops.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const std::string lines(4096, '\n');
  while (::write(fd, lines.data(), lines.size()) > 0) {
  }
  // A pipe takes a write of more than one page only whole; the last room
  // is filled byte by byte.
  while (::write(fd, "\n", 1) > 0) {
  }
  ::close(fd);
}

void CaptureChild::setReading(bool& flag, bool reading) {
  std::unique_lock<std::mutex> lock(lock_);
  flag = reading;
  changeSettings(lock);
}

void CaptureChild::closeFrames() {
  std::unique_lock<std::mutex> lock(lock_);
  closeFrames_ = true;
  changeSettings(lock);
}

void CaptureChild::changeSettings(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t change = ++settings_;
  if (::write(wake_[1], "x", 1) < 0) {
  }
  // Waiting releases the lock so the reader can run a pass. End of file also ends the wait,
  // because a finished reader never runs another pass.
  changed_.wait(lock, [&] { return followed_ >= change || eof_; });
}

CaptureOutcome CaptureChild::wait(std::chrono::seconds guard) {
  {
    std::unique_lock<std::mutex> lock(lock_);
    // If the child has not ended within the guard, it is killed. Its pipes then close and the
    // reaping below can finish.
    if (!changed_.wait_for(lock, guard, [&] { return eof_; }) && pid_ > 0) ::kill(pid_, SIGKILL);
  }
  int status = 0;
  while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  std::lock_guard<std::mutex> lock(lock_);
  outcome_.exited = WIFEXITED(status);
  outcome_.exitStatus = outcome_.exited ? WEXITSTATUS(status) : -1;
  outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // The stream is finished only when the test neither stopped reading nor closed the frame pipe,
  // so a stream the test cut short is not closed as complete.
  if (readFrames_ && !closeFrames_) check_->finish();
  if (framesCopy_.is_open()) framesCopy_.close();
  outcome_.frames = check_->report();
  return outcome_;
}

}  // namespace process_testing
