// The one text-to-integer rule of the tool parsers: an optional single "+"
// or "-", then one or more ASCII digits and nothing else, within the signed
// 32-bit range.
//
// Threading: pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

std::optional<std::int32_t> parseInt32(std::string_view text);
