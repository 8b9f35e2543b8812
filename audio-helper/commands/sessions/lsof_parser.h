// Reads the field-per-line output of `lsof -F pntP` (with "f" lines between
// files) into the UDP sockets of each process. Unrecognised lines are
// skipped; the parser never fails.
//
// Threading: pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "audio-helper/commands/sessions/evidence_types.h"

namespace LsofParser {

// Process id to its UDP sockets in output order; processes without one have
// no entry.
std::map<std::int32_t, std::vector<UdpSocket>> parse(std::string_view text);

}  // namespace LsofParser
