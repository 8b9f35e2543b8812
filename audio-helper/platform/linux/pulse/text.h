// Text from the sound server as it enters the helper: every string becomes
// valid UTF-8, each byte that is not part of a well-formed character
// replaced by U+FFFD.
//
// Threading: pure functions; any thread.
#pragma once

#include <pulse/proplist.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_os::pulse {

// `text` as valid UTF-8; a null pointer is the empty text.
std::string validText(const char* text);
std::string validText(std::string_view text);

// The value of property `key`, as valid UTF-8; nothing when it is not set.
std::optional<std::string> property(const pa_proplist* properties, const char* key);

}  // namespace platform::linux_os::pulse
