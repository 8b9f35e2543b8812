// Text from the sound server as it enters the helper: every string becomes
// valid UTF-8 through the helper's one repair (`platform::toValidUtf8`: each
// ill-formed sequence becomes U+FFFD).
//
// Threading: pure functions; any thread.
#pragma once

#include <pulse/proplist.h>

#include <optional>
#include <string>

namespace platform::linux_os::pulse {

// A C string of the server as valid UTF-8; a null pointer is the empty text.
std::string validText(const char* text);

// The value of property `key`, as valid UTF-8; nothing when it is not set.
std::optional<std::string> property(const pa_proplist* properties, const char* key);

}  // namespace platform::linux_os::pulse
