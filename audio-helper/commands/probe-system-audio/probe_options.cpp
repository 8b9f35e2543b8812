/*
 * Reads the probe's options from the whole argument list, giving each absent or unreadable one its
 * default, and rejects only a hold outside 0 to 5000 ms.
 */
#include "audio-helper/commands/probe-system-audio/probe_options.h"

#include "audio-helper/cli/options.h"

std::optional<ProbeOptions> ProbeOptions::parse(const std::vector<std::string>& arguments) {
  ProbeOptions options;
  options.holdMs = cli::integerOption(arguments, "--hold-ms").value_or(600);
  if (options.holdMs < 0 || options.holdMs > 5000) return std::nullopt;
  options.excludedPIDs = cli::excludedProcesses(arguments);
  options.tapName = cli::value(arguments, "--tap-name").value_or("System Audio");
  options.eventsFd = cli::int32Option(arguments, "--events-fd").value_or(1);
  return options;
}
