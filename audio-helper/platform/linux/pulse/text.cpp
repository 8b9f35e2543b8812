/*
 * Turns C strings and property-list values from the sound server into valid UTF-8, with a null
 * string or an unset property giving empty text or no value.
 */
#include "audio-helper/platform/linux/pulse/text.h"

#include <string_view>

#include "audio-helper/platform/text.h"

namespace platform::linux_os::pulse {

std::string validText(const char* text) {
  return text ? toValidUtf8(std::string_view(text)) : std::string();
}

std::optional<std::string> property(const pa_proplist* properties, const char* key) {
  std::optional<std::string> value;
  // Asking with pa_proplist_contains first keeps an unset key as no value rather than as an empty
  // string.
  if (properties && pa_proplist_contains(properties, key) == 1) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_proplist_get(properties, key, &data, &size) == 0 && data) {
      std::string_view bytes(static_cast<const char*>(data), size);
      // String properties carry their terminating zero.
      if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
      value = toValidUtf8(bytes);
    }
  }
  return value;
}

}  // namespace platform::linux_os::pulse
