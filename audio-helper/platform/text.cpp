/*
 * Repairs byte strings into valid UTF-8 with ICU's U8_NEXT. Each well-formed sequence is copied
 * unchanged, and each ill-formed one becomes the three bytes of U+FFFD.
 */
#include "audio-helper/platform/text.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace platform {

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes.data(), at, length, c);
    // A negative c marks an ill-formed sequence, which U8_NEXT has already stepped past.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(at - start));
    }
  }
  return out;
}

std::optional<std::string> toValidUtf8(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return toValidUtf8(*bytes);
}

}  // namespace platform
