#include "audio-helper/sessions/shell.h"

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

dispatch::Duration limitDuration(double seconds) {
  if (!(seconds > 0)) return dispatch::Duration::zero();
  // Far beyond any real limit, and safe to convert.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  const double clamped = std::min(seconds, kMaxSeconds);
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(clamped));
}

}  // namespace

std::string secondsText(double seconds) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, result.ptr);
  if (std::isfinite(seconds) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

ShellResult run(const std::string& path, const std::vector<std::string>& arguments, double timeout,
                DiagnosticChannel& diag) {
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

  if (!shared->outputDone.wait(dispatch::after(limitDuration(timeout)))) {
    diag.throttled("timeout-" + path,
                   [&] { return path + " не уложился в " + secondsText(timeout) + " с — снимаю"; });
    child->terminate();
    shared->outputDone.wait(dispatch::after(std::chrono::seconds(1)));
    shared->errorDone.wait(dispatch::after(std::chrono::seconds(1)));
    return ShellResult{std::string(), ProbeOutcome::timeout, elapsedMs()};
  }

  shared->errorDone.wait(dispatch::after(std::chrono::seconds(1)));
  child->waitUntilExit();
  return ShellResult{platform::toValidUtf8(shared->output), ProbeOutcome::ok, elapsedMs()};
}

}  // namespace Shell
