#include "audio-helper/platform/utf8.h"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <utility>

namespace utf8 {

std::optional<Scalar> decodeAt(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[at]);
  if (b0 < 0x80) return Scalar{b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
    minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    value = b0 & 0x0F;
    minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() - at < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(bytes[at + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Scalar{value, length};
}

void append(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// The root locale's full case mappings, kept for the life of the process; a
// const map serves any number of threads at once. Null if ICU has no data.
const UCaseMap* rootCaseMap() {
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  }();
  return map;
}

// Lower-cases `text` into `out`; the length the result needs, which is more
// than `out` holds when `status` reports an overflow.
std::int32_t lowerInto(std::string& out, std::string_view text, UErrorCode& status) {
  status = U_ZERO_ERROR;
  return ucasemap_utf8ToLower(rootCaseMap(), out.data(), static_cast<std::int32_t>(out.size()),
                              text.data(), static_cast<std::int32_t>(text.size()), &status);
}

}  // namespace

std::string lowercased(std::string_view text) {
  std::string out(text);  // what stays when ICU cannot map
  if (rootCaseMap() != nullptr) {
    // Lower case is rarely longer; the spare room saves the second pass.
    std::string lower(text.size() + text.size() / 2 + 8, '\0');
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = lowerInto(lower, text, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<std::size_t>(length));
      length = lowerInto(lower, text, status);
    }
    if (U_SUCCESS(status)) {
      lower.resize(static_cast<std::size_t>(length));
      out = std::move(lower);
    }
  }
  return out;
}

}  // namespace utf8
