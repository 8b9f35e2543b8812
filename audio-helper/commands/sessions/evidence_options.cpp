#include "audio-helper/commands/sessions/evidence_options.h"

#include "audio-helper/cli/options.h"

std::optional<EvidenceOptions> EvidenceOptions::parse(const std::vector<std::string>& arguments) {
  EvidenceOptions options;
  const std::int64_t interval = cli::integerOption(arguments, "--interval").value_or(1000);
  options.intervalMs = interval < 250 ? 250 : interval > 60000 ? 60000 : interval;
  options.excludedPIDs = cli::excludedProcesses(arguments);
  options.tabHosts = cli::repeated(arguments, "--tab-host");
  return options;
}
