/*
 * Runs a block and turns a thrown PlatformException into a PlatformError, while exceptions of
 * every other type propagate to the caller.
 */
#include "audio-helper/platform/platform_exception.h"

namespace platform {

bool catchException(const std::function<void()>& block, PlatformError* outError) {
  bool returned = true;
  try {
    block();
  } catch (const PlatformException& exception) {
    returned = false;
    if (outError != nullptr) {
      // With no reason, the name also serves as the description.
      const std::string name = exception.name().value_or("NSException");
      *outError = PlatformError{
          kExceptionErrorDomain, 0, exception.reason().value_or(name), {{kExceptionNameKey, name}}};
    }
  }
  return returned;
}

}  // namespace platform
