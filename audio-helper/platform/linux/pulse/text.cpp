#include "audio-helper/platform/linux/pulse/text.h"

#include <glib.h>

namespace platform::linux_os::pulse {

std::string validText(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string validText(const char* text) {
  return text ? validText(std::string_view(text)) : std::string();
}

std::optional<std::string> property(const pa_proplist* properties, const char* key) {
  std::optional<std::string> value;
  if (properties && pa_proplist_contains(properties, key) == 1) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_proplist_get(properties, key, &data, &size) == 0 && data) {
      std::string_view bytes(static_cast<const char*>(data), size);
      // String properties carry their terminating zero.
      if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
      value = validText(bytes);
    }
  }
  return value;
}

}  // namespace platform::linux_os::pulse
