// Reads the power-assertion listing of `pmset -g assertions`: one
// `Assertion` per header line, with the "Created for PID:" and "Resources:"
// continuation lines that follow it folded in. Unrecognised lines are
// skipped; the parser never fails.
//
// Threading: pure; any thread. The two patterns are compiled once, on first
// use, and shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "audio-helper/commands/sessions/evidence_types.h"

namespace PmsetParser {

std::vector<Assertion> parse(std::string_view text);

// Trims white space and line breaks at both ends, then drops one leading and
// one trailing double quote.
std::string unquote(std::string_view text);

}  // namespace PmsetParser
