// The helper's command table, shared by the product (`main.cpp`, on this
// machine's platform) and the simulated helper (on a scenario's machine), so
// that both carry exactly the same commands and options.
//
// Threading: the main thread, before the command runs.
#pragma once

#include <vector>

#include "audio-helper/cli/command_line.h"

namespace app {

// In the order the command words are compared.
std::vector<cli::Command> helperCommands();

}  // namespace app
