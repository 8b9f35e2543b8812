// The helper's entry point: picks the command from the command line, starts
// it and parks the main thread in the dispatch main loop. The process ends
// through the command object's own exit.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio-helper/browser-tabs/browser_tabs_inventory.h"
#include "audio-helper/cli/command_line.h"
#include "audio-helper/cli/options.h"
#include "audio-helper/platform/linux/empty_workspace.h"
#include "audio-helper/platform/linux/soxr_converter.h"
#include "audio-helper/platform/linux/unavailable_accessibility.h"

int main(int argc, char** argv) {
  // The platform services of this machine.
  platform::installWorkspace(std::make_shared<platform::linux_os::EmptyWorkspace>());
  platform::installAccessibility(std::make_shared<platform::linux_os::UnavailableAccessibility>());
  platform::installAudioConverterFactory(
      std::make_shared<platform::linux_os::SoxrAudioConverterFactory>());

  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  // In the order the command words are compared.
  cli::runMain(std::move(words),
               {
                   cli::unavailableCommand<CaptureOptions>("capture"),
                   cli::unavailableCommand<EvidenceOptions>("sessions"),
                   cli::standaloneCommand("browser-tabs", &BrowserTabsInventory::run),
                   cli::unavailableCommand<ProbeOptions>("probe-system-audio"),
               });
}
