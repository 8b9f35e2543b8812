#include "audio-helper/cli/usage.h"

#include "audio-helper/output/fd_writer.h"
#include "audio-helper/platform/process_exit.h"

namespace cli {

std::string_view usageText() {
  // clang-format off
  return "usage: ostrel-audio-helper-macos capture  [--rate 48000] [--frame-ms 10] [--events-fd 3]\n"
         "                                         [--tracks mic,system] [--exclude-pid PID]...\n"
         "                                         [--tap-name NAME] [--pause-mic-when-muted]\n"
         "       ostrel-audio-helper-macos sessions [--interval 1000] [--exclude-pid PID]...\n"
         "                                         [--tab-host HOST]...\n"
         "       ostrel-audio-helper-macos browser-tabs\n"
         "       ostrel-audio-helper-macos probe-system-audio [--hold-ms 600] [--tap-name NAME]\n"
         "                                         [--exclude-pid PID]... [--events-fd 1]\n";
  // clang-format on
}

void usage() {
  FDWriter standardError(2);
  // The process ends next; a usage text standard error cannot take has
  // nowhere else to go.
  (void)standardError.write(usageText());
  platform::exitProcess(64);
}

}  // namespace cli
