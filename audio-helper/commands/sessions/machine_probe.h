// Machine load indicators: thermal state, low-power mode, memory pressure and
// swap in use. A query that fails leaves its field absent; the others are
// still filled.
//
// Threading: synchronous, no state; any thread (the evidence queue).
#pragma once

#include "audio-helper/commands/sessions/evidence_types.h"

namespace MachineProbe {

MachineState read();

}  // namespace MachineProbe
