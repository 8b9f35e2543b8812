#include "audio-helper/sources/microphone/exception_trap.h"

namespace ObjCExceptionTrap {

std::optional<platform::PlatformError> ignoringExceptions(const std::function<void()>& block) {
  platform::PlatformError error;
  std::optional<platform::PlatformError> caught;
  if (!platform::catchException(block, &error)) caught = std::move(error);
  return caught;
}

}  // namespace ObjCExceptionTrap
