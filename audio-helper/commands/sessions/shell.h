// Runs one system tool with a hard time limit and hands back its standard
// output, how the run ended and how long it took. Never throws; trouble is
// reported only through the result and a rate-limited diagnostic line.
//
// Threading: `run` blocks its caller (the evidence queue) for at most the
// limit plus 2 s. The two stream readers run on the global utility queue.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "audio-helper/commands/sessions/evidence_types.h"
#include "audio-helper/output/diagnostic_channel.h"
#include "audio-helper/platform/dispatch/dispatch.h"

namespace Shell {

// Starts `path` (absolute, no search, no shell) with `arguments` (without
// the program name) and waits at most `timeout` (on the runtime's clock) for
// it to close its standard output.
ShellResult run(const std::string& path, const std::vector<std::string>& arguments,
                dispatch::Duration timeout, DiagnosticChannel& diag);

// `time` in seconds as the shortest decimal text that reads back as the same
// value, always with a fractional part ("2.0", "0.25").
std::string secondsText(std::chrono::duration<double> time);

}  // namespace Shell
