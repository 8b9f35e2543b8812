// Human-readable lines on standard error, each "# " + text + line feed, with
// an optional per-key rate limit.
//
// Threading: any thread. The rate-limit table has its own leaf lock, never
// held while writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "audio-helper/output/fd_writer.h"
#include "audio-helper/platform/dispatch/mutex.h"

class DiagnosticChannel {
 public:
  // Standard error. Tests may pass another descriptor.
  explicit DiagnosticChannel(int fd = 2);

  void log(std::string_view message);

  // Writes the line made by `message()` unless a line with the same key was
  // written less than `interval` ago; `message` is evaluated only when the
  // line is written.
  template <class MakeMessage>
  void throttled(std::string_view key, std::chrono::nanoseconds interval, MakeMessage&& message) {
    if (admit(key, interval)) log(std::forward<MakeMessage>(message)());
  }
  template <class MakeMessage>
  void throttled(std::string_view key, MakeMessage&& message) {
    throttled(key, kDefaultInterval, std::forward<MakeMessage>(message));
  }

  static constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(5);

  FDWriter& writer() { return writer_; }

 private:
  // True (and the key's window restarted) when a line under `key` may be
  // written now.
  bool admit(std::string_view key, std::chrono::nanoseconds interval);

  FDWriter writer_;
  dispatch::Mutex lock_;
  std::unordered_map<std::string, std::uint64_t> lastAt_ GUARDED_BY(lock_);
};
