// Web addresses as the browsers report them, read with an RFC 3986 parser:
// the scheme and host of an address, and the address without its query and
// fragment.
//
// Threading: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web_address {

// The parts of an address that the tab readers look at, as written (no case
// folding, no decoding).
struct Parts {
  std::optional<std::string> scheme;  // nothing for a relative reference
  std::optional<std::string> host;    // nothing without an authority or with an empty host
};

// The parts of `text`, or nothing when it is not a URI reference.
std::optional<Parts> parse(std::string_view text);

// `text` with its query and fragment removed, everything before them (scheme,
// user, host, port, path) byte for byte as it was; nothing when `text` is not
// a URI reference.
std::optional<std::string> withoutQueryAndFragment(std::string_view text);

}  // namespace web_address
