/*
 * Builds the helper's command list. The capture and sessions commands are option-and-session pairs
 * wrapped so they also react to stop signals. browser-tabs runs the inventory's run function on
 * its own. probe-system-audio comes from its own builder.
 */
#include "audio-helper/app/helper_commands.h"

#include "audio-helper/commands/browser-tabs/browser_tabs_inventory.h"
#include "audio-helper/commands/capture/capture_options.h"
#include "audio-helper/commands/capture/capture_session.h"
#include "audio-helper/commands/probe-system-audio/probe_options.h"
#include "audio-helper/commands/probe-system-audio/system_audio_probe_session.h"
#include "audio-helper/commands/sessions/evidence_options.h"
#include "audio-helper/commands/sessions/evidence_session.h"

namespace app {

std::vector<cli::Command> helperCommands() {
  return {
      cli::watchingStopSignals(cli::sessionCommand<CaptureOptions, CaptureSession>("capture")),
      cli::watchingStopSignals(cli::sessionCommand<EvidenceOptions, EvidenceSession>("sessions")),
      cli::standaloneCommand("browser-tabs", &BrowserTabsInventory::run),
      probeSystemAudioCommand(),
  };
}

}  // namespace app
