#include "audio-helper/commands/sessions/shell.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <variant>

#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/process_launcher.h"
#include "audio-helper/platform/text.h"

namespace Shell {
namespace {

using platform::ChildProcess;

// What the caller and the readers share. The readers may outlive the call
// (a tool that is still writing when the limit passes), so it is owned
// jointly and freed by whoever finishes last. `output` is written only by
// the output reader before it signals `outputDone`.
struct Shared {
  std::string output;
  dispatch::Semaphore outputDone;
  dispatch::Semaphore errorDone;
};

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::string secondsText(std::chrono::duration<double> time) {
  const double seconds = time.count();
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, result.ptr);
  if (std::isfinite(seconds) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

ShellResult run(const std::string& path, const std::vector<std::string>& arguments,
                dispatch::Duration timeout, DiagnosticChannel& diag) {
  const std::uint64_t start = MonotonicClock::nowNs();
  const auto elapsedMs = [start] {
    return static_cast<std::int64_t>((MonotonicClock::nowNs() - start) / 1'000'000);
  };

  auto launched = platform::processLauncher().launch(path, arguments);
  if (const auto* reason = std::get_if<std::string>(&launched)) {
    diag.throttled("spawn-" + path,
                   [&] { return "не удалось запустить " + path + ": " + *reason; });
    return ShellResult{std::string(), ProbeOutcome::spawnError, elapsedMs()};
  }
  std::shared_ptr<ChildProcess> child = std::get<std::shared_ptr<ChildProcess>>(launched);

  auto shared = std::make_shared<Shared>();
  const dispatch::QueuePtr readers = dispatch::globalQueue(dispatch::Qos::utility);
  readers->async([child, shared] {
    std::string chunk(kChunk, '\0');
    while (const std::size_t n = child->read(ChildProcess::Stream::output, chunk.data(), kChunk)) {
      shared->output.append(chunk.data(), n);
    }
    shared->outputDone.signal();
  });
  readers->async([child, shared] {
    // Drained so that a chatty tool never blocks on a full pipe; unused.
    std::string chunk(kChunk, '\0');
    while (child->read(ChildProcess::Stream::error, chunk.data(), kChunk) > 0) {
    }
    shared->errorDone.signal();
  });

  if (!shared->outputDone.wait(dispatch::after(std::max(timeout, dispatch::Duration::zero())))) {
    diag.throttled("timeout-" + path,
                   [&] { return path + " не уложился в " + secondsText(timeout) + " с — снимаю"; });
    child->terminate();
    // Grace for the readers to see the end of the pipes; the answer is a
    // time-out whether they do or not.
    (void)shared->outputDone.wait(dispatch::after(std::chrono::seconds(1)));
    (void)shared->errorDone.wait(dispatch::after(std::chrono::seconds(1)));
    return ShellResult{std::string(), ProbeOutcome::timeout, elapsedMs()};
  }

  // Standard error is only drained, never used: a tool that keeps it open
  // after closing its output gets a second, not a hang.
  (void)shared->errorDone.wait(dispatch::after(std::chrono::seconds(1)));
  child->waitUntilExit();
  return ShellResult{platform::toValidUtf8(shared->output), ProbeOutcome::ok, elapsedMs()};
}

}  // namespace Shell
