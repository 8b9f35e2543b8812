// The pieces every command's option parser is made of. A parser reads the
// whole argument array (index 0 is the command word); a single-valued option
// takes the word after its first occurrence, and a value that cannot be read
// counts as absent, so the command's default applies.
//
// Threading: pure functions; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

using Words = std::vector<std::string>;

// The value of a single-valued option: the word after its first occurrence.
std::optional<std::string> value(const Words& words, std::string_view name);

// Every value of a repeated option; a value is never read as an option name.
std::vector<std::string> repeated(const Words& words, std::string_view name);

// Whether the flag `name` is among the words.
bool flag(const Words& words, std::string_view name);

// The option's value as decimal text with an optional sign that fits the
// type, and nothing else.
std::optional<std::int64_t> integerOption(const Words& words, std::string_view name);
std::optional<std::int32_t> int32Option(const Words& words, std::string_view name);

// The option's value as a floating-point number as strtod reads it in the C
// locale, the whole word and nothing else.
std::optional<double> doubleOption(const Words& words, std::string_view name);

// The own process ID, then every readable "--exclude-pid" value.
std::set<pid_t> excludedProcesses(const Words& words);

// `text` without the tabs and Unicode space separators around it.
std::string_view trimmed(std::string_view text);

}  // namespace cli
