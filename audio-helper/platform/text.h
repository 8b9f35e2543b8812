// Text as it enters the helper from the platform. Process names and paths,
// device names, window titles and Accessibility values are bytes the helper
// does not control (a short process name cut in the middle of a letter, a
// path in another encoding); the logic and the JSON writer take only valid
// UTF-8, so every such string is decoded once, where it enters.
//
// Threading: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `bytes` as valid UTF-8: each ill-formed sequence (a cut or overlong form,
// a surrogate, a stray byte) becomes U+FFFD, one per maximal ill-formed
// subpart; valid text comes back unchanged.
std::string toValidUtf8(std::string_view bytes);
inline std::string toValidUtf8(const std::string& bytes) {
  return toValidUtf8(std::string_view(bytes));
}
std::optional<std::string> toValidUtf8(const std::optional<std::string>& bytes);

}  // namespace platform
