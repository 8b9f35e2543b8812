// What Core Audio says about audio use: its process objects (which process
// is running audio input or output now) and, per device, whether it has
// input and output streams. Every failure returns less: an absent list, an
// object or a key left out.
//
// Threading: synchronous, no state; any thread (the evidence queue).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/commands/sessions/evidence_types.h"

namespace AudioInventory {

// Every process object that has a pid, in Core Audio's order; nothing when
// the process list is missing or unreadable.
std::optional<std::vector<AudioProcess>> audioProcesses();

// Input/output capability per device, keyed by device UID and by device
// name; devices sharing a key merge their flags.
std::map<std::string, DeviceDirection> deviceDirections();

}  // namespace AudioInventory
