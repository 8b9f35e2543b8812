// The platform's errors and exceptions as the audio engine reports them.
//
// `PlatformError` is an error object a platform call hands back (NSError):
// a domain, a code, a human-readable description and a few named details.
//
// `PlatformException` stands for an exception the platform raises instead of
// returning (NSException): a name and a reason. Only platform
// implementations throw it; the helper's logic never does. The one place
// that catches it is `catchException` below, which catches this type and no
// other, so any other exception passes through unchanged.
//
// Threading: plain values and a stateless function; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {

struct PlatformError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
  std::map<std::string, std::string> userInfo;

  bool operator==(const PlatformError&) const = default;
};

class PlatformException : public std::exception {
 public:
  // An empty optional is a name or reason the exception lacks.
  PlatformException(std::optional<std::string> name, std::optional<std::string> reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}

  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& reason() const { return reason_; }
  const char* what() const noexcept override {
    return reason_ ? reason_->c_str() : "platform exception";
  }

 private:
  std::optional<std::string> name_;
  std::optional<std::string> reason_;
};

// The domain of errors made from caught platform exceptions.
inline constexpr const char* kExceptionErrorDomain = "app.ostrel.audio-helper.objc-exception";
// The detail that carries the exception's name.
inline constexpr const char* kExceptionNameKey = "OstrelObjCExceptionName";

// Runs `block`. True when it returned; false when it raised a platform
// exception, which is then described through `outError` (when not null): the
// domain above, code 0, the exception's name (or "NSException") under
// `kExceptionNameKey`, and its reason (or, without one, that name) as the
// description. Exceptions of any other type pass through.
bool catchException(const std::function<void()>& block, PlatformError* outError);

}  // namespace platform
