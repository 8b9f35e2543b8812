// The usage text and the usage exit.
#pragma once

#include <string_view>

namespace cli {

// The usage text, byte-exact, ending in a line break.
std::string_view usageText();

// Writes the usage text to standard error in one write and ends the process
// with status 64.
[[noreturn]] void usage();

}  // namespace cli
