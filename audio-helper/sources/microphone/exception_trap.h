// Runs a block of platform calls and turns a platform exception raised inside
// it into an ordinary error, so that an engine start always ends with a
// result instead of unwinding through the start queue.
//
// `trapping` returns the block's value, lets the block's own errors through,
// and throws `TrappedException` (with the platform error made from the
// exception) when the platform raised. `ignoringExceptions` runs a block
// without a result and hands back that platform error, or nothing; tear-down
// calls use it and discard it. Exceptions that are neither platform
// exceptions nor the block's own pass through untouched.
//
// Threading: stateless; any thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio-helper/platform/platform_exception.h"

// An error the microphone's start path throws to its own caller, with the
// human-readable description used in its lines and events.
class LocalizedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string errorDescription() const { return what(); }
};

// The error made from a caught platform exception.
class TrappedException : public LocalizedError {
 public:
  explicit TrappedException(platform::PlatformError error)
      : LocalizedError(error.localizedDescription), error_(std::move(error)) {}
  const platform::PlatformError& error() const { return error_; }

 private:
  platform::PlatformError error_;
};

// The trap returned without the block having produced anything.
class TrapError : public LocalizedError {
 public:
  enum class Kind { blockDidNotRun };
  explicit TrapError(Kind kind = Kind::blockDidNotRun)
      : LocalizedError("The audio engine startup block did not run."), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool operator==(const TrapError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

namespace ObjCExceptionTrap {

template <class Body>
auto trapping(Body&& body) -> decltype(body()) {
  using Value = decltype(body());
  std::optional<Value> value;
  std::exception_ptr thrown;
  platform::PlatformError error;
  const bool returned = platform::catchException(
      [&] {
        try {
          value.emplace(body());
        } catch (const platform::PlatformException&) {
          throw;  // the platform's own: the trap's to catch
        } catch (...) {
          thrown = std::current_exception();
        }
      },
      &error);
  if (!returned) throw TrappedException(error);
  if (thrown) std::rethrow_exception(thrown);
  if (!value) throw TrapError();
  return std::move(*value);
}

std::optional<platform::PlatformError> ignoringExceptions(const std::function<void()>& block);

}  // namespace ObjCExceptionTrap
