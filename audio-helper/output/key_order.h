// The order in which the platform's JSON writer sorts object keys: like a
// string comparison that is numeric, case-insensitive and forced. Runs of
// ASCII digits compare by their numeric value ("812" before "4711"), letters
// compare without regard to case (full Unicode case folding, so
// "com.apple.WebKit" comes before "Google Chrome"), other characters by their
// UTF-16 code units; keys that are still equal ("Mic" and "mic", "007" and
// "7") are ordered by their bytes, so the order is total and deterministic.
//
// Threading: pure functions; any thread.
#pragma once

#include <string_view>

namespace json_text {

// True when key `a` is written before key `b`.
bool keyBefore(std::string_view a, std::string_view b);

}  // namespace json_text
