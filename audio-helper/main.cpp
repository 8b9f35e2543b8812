// The helper's entry point: picks the command from the command line, starts
// it and parks the main thread in the dispatch main loop. The process ends
// through the command object's own exit.
#include <string>
#include <utility>
#include <vector>

#include "audio-helper/cli/command_line.h"
#include "audio-helper/cli/options.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  // In the order the command words are compared.
  cli::runMain(std::move(words), {
                                     cli::unavailableCommand<CaptureOptions>("capture"),
                                     cli::unavailableCommand<EvidenceOptions>("sessions"),
                                     cli::unavailableCommand("browser-tabs"),
                                     cli::unavailableCommand<ProbeOptions>("probe-system-audio"),
                                 });
}
