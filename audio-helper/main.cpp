// The helper's entry point: picks the command from the command line, starts
// it and parks the main thread in the dispatch main loop. The process ends
// through the command object's own exit.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio-helper/app/helper_commands.h"
#include "audio-helper/cli/process_start.h"
#include "audio-helper/output/diagnostic_channel.h"
#include "audio-helper/platform/linux/empty_workspace.h"
#include "audio-helper/platform/linux/granted_capture_authorization.h"
#include "audio-helper/platform/linux/linux_host_info.h"
#include "audio-helper/platform/linux/no_audio_engine.h"
#include "audio-helper/platform/linux/no_core_audio_hal.h"
#include "audio-helper/platform/linux/no_window_server.h"
#include "audio-helper/platform/linux/posix_process_launcher.h"
#include "audio-helper/platform/linux/proc_process_table.h"
#include "audio-helper/platform/linux/pulse/backend.h"
#include "audio-helper/platform/linux/soxr_converter.h"
#include "audio-helper/platform/linux/unavailable_accessibility.h"
#include "audio-helper/platform/notification_center.h"

namespace {

// How long the helper waits for the sound server to answer at start.
constexpr std::chrono::milliseconds kSoundServerTimeout{2000};

}  // namespace

int main(int argc, char** argv) {
  // Before any descriptor or thread: the stop signals held, descriptors 0-3
  // open.
  cli::startProcess();
  // The platform services of this machine.
  platform::installWorkspace(std::make_shared<platform::linux_os::EmptyWorkspace>());
  platform::installAccessibility(std::make_shared<platform::linux_os::UnavailableAccessibility>());
  platform::installAudioConverterFactory(
      std::make_shared<platform::linux_os::SoxrAudioConverterFactory>());
  // The sound server when one answers; else every audio call says "unsupported".
  // Its reasons and granted buffer sizes become diagnostic lines, one per
  // key every few seconds at most.
  auto audio = platform::linux_os::pulse::connectBackend(
      kSoundServerTimeout, [diag = std::make_shared<DiagnosticChannel>()](const std::string& key,
                                                                          const std::string& line) {
        diag->throttled(key, [&] { return line; });
      });
  platform::installHal(audio.hal ? audio.hal
                                 : std::make_shared<platform::linux_os::NoCoreAudioHal>());
  platform::installAudioEngineFactory(
      audio.engines ? audio.engines : std::make_shared<platform::linux_os::NoAudioEngineFactory>());
  platform::installNotificationCenter(std::make_shared<platform::InProcessNotificationCenter>());
  platform::installCaptureAuthorization(
      std::make_shared<platform::linux_os::GrantedCaptureAuthorization>());
  platform::installProcessTable(std::make_shared<platform::linux_os::ProcProcessTable>());
  platform::installProcessLauncher(std::make_shared<platform::linux_os::PosixProcessLauncher>());
  platform::installWindowServer(std::make_shared<platform::linux_os::NoWindowServer>());
  // The audio code gates taps on the platform version; report the one the
  // backend behaves as while it is installed.
  platform::installHostInfo(std::make_shared<platform::linux_os::LinuxHostInfo>(
      audio.hal ? std::optional(platform::linux_os::pulse::kBehavesAsVersion) : std::nullopt));

  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  cli::runMain(std::move(words), app::helperCommands());
}
