// Small UTF-8 helpers for tool output: decoding and encoding of one scalar,
// and Unicode lower-casing.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

// The scalar that starts at `bytes[at]` and its length in bytes, or nothing
// when no well-formed scalar starts there.
struct Scalar {
  char32_t value;
  std::size_t length;
};
std::optional<Scalar> decodeAt(std::string_view bytes, std::size_t at);

// Appends the UTF-8 form of `scalar` to `out`.
void append(char32_t scalar, std::string& out);

// `text` lower-cased by the full Unicode case mappings of the root locale
// (as the platform lower-cases: "İ" becomes "i" and a combining dot, a final
// sigma stays final); bytes that are not UTF-8 stay as they are.
std::string lowercased(std::string_view text);

}  // namespace utf8
