// ostrel-audio-helper-sim: the helper's commands and options on a simulated
// macOS, for demos, the process-level tests and the desktop application's
// own CI. Three options of its own, taken out before the helper reads the
// rest (each also as --sim-NAME=VALUE; any other --sim- word is a usage
// error, status 64):
//   --sim-scenario FILE     the machine and its timeline (docs/scenarios.md);
//                           without it, a built-in machine that runs until
//                           standard input closes
//   --sim-clock real|virtual  real time (default), or virtual time that
//                           jumps ahead whenever the helper is idle, so a
//                           ten-minute scenario ends in seconds
//   --sim-records FILE      at exit, write what the simulated platform saw
//                           (Core Audio calls, engines, live objects) to
//                           FILE as JSON, for the fault simulator
// A scenario that cannot be read is reported on standard error with exit
// status 66.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio-helper/app/helper_commands.h"
#include "audio-helper/cli/process_start.h"
#include "audio-helper/output/draining_writer.h"
#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/platform/linux/soxr_converter.h"
#include "audio-helper/platform/process_exit.h"
#include "audio-helper/platform/sim/sim_process_launcher.h"
#include "audio-helper/platform/sim/sim_window_server.h"
#include "audio-helper/tools/sim/scenario_machine.h"

namespace {

constexpr int kUsageError = 64;
constexpr int kScenarioError = 66;

struct SimOptions {
  std::optional<std::string> scenarioPath;
  std::optional<std::string> recordsPath;
  bool virtualClock = false;
  std::vector<std::string> helperWords;  // everything else, in order
};

// Why the simulator's own options cannot be read.
struct SimUsageError {
  std::string message;
};

// Takes the simulator's own options out of the words: "--sim-NAME VALUE" or
// "--sim-NAME=VALUE", each at most once. Every word that starts with
// "--sim-" is ours: one that is not an option we know is an error, never a
// word for the helper.
std::variant<SimOptions, SimUsageError> takeSimOptions(std::vector<std::string> words) {
  SimOptions options;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].rfind("--sim-", 0) != 0) {
      options.helperWords.push_back(std::move(words[i]));
      continue;
    }
    const auto equals = words[i].find('=');
    const std::string name = words[i].substr(0, equals);
    if (name != "--sim-scenario" && name != "--sim-clock" && name != "--sim-records") {
      return SimUsageError{"unknown option " + name};
    }
    if (!seen.insert(name).second) return SimUsageError{name + " given twice"};
    if (equals == std::string::npos && i + 1 == words.size()) {
      return SimUsageError{name + " needs a value"};
    }
    const std::string value =
        equals == std::string::npos ? words[++i] : words[i].substr(equals + 1);
    if (value.empty()) return SimUsageError{name + " needs a value"};
    if (name == "--sim-scenario") {
      options.scenarioPath = value;
    } else if (name == "--sim-records") {
      options.recordsPath = value;
    } else if (value == "real" || value == "virtual") {
      options.virtualClock = value == "virtual";
    } else {
      return SimUsageError{"--sim-clock takes real or virtual, not \"" + value + "\""};
    }
  }
  return options;
}

// A scenario is a small text; a larger file is no scenario.
constexpr std::uintmax_t kLargestScenarioBytes = 64u << 20;

nlohmann::json readScenario(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    throw scenario::ScenarioError(path + " is not a readable file");
  }
  if (std::filesystem::file_size(path, error) > kLargestScenarioBytes) {
    throw scenario::ScenarioError(path + " is larger than 64 MiB");
  }
  std::ifstream in(path);
  if (!in) throw scenario::ScenarioError("cannot read " + path);
  auto doc = nlohmann::json::parse(in, nullptr, false, true);
  if (doc.is_discarded()) throw scenario::ScenarioError(path + " is not valid JSON");
  return doc;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The services that no scenario describes yet.
void installQuietServices() {
  platform::installAudioConverterFactory(
      std::make_shared<platform::linux_os::SoxrAudioConverterFactory>());
  platform::installProcessLauncher(std::make_shared<platform::sim::SimProcessLauncher>());
  platform::installWindowServer(std::make_shared<platform::sim::SimWindowServer>());
}

// The helper's way out writes the platform's records first. The machine is
// kept for good: the process ends here.
void writeRecordsAtExit(std::shared_ptr<scenario::SimMachine> machine, std::string path) {
  platform::setExitInterceptorForTesting([machine, path](int status) {
    {
      std::ofstream out(path, std::ios::trunc);
      out << machine->records().dump() << "\n";
    }
    ::_exit(status);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // As the product: the stop signals held and descriptors 0-3 open before
  // anything else.
  cli::startProcess();
  auto taken = takeSimOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (auto* error = std::get_if<SimUsageError>(&taken)) {
    std::cerr << "ostrel-audio-helper-sim: " << error->message
              << "\nsimulator options: --sim-scenario FILE, --sim-clock real|virtual, "
                 "--sim-records FILE (or --sim-NAME=VALUE)\n";
    return kUsageError;
  }
  SimOptions options = std::move(std::get<SimOptions>(taken));
  // Virtual time starts before any queue or source exists and lasts as long
  // as the process. It advances on its own only once the command has
  // started: the main thread is no job of the runtime, so while it builds
  // the command the runtime would look idle and the clock would leap ahead.
  if (options.virtualClock) {
    // The frames and events then keep the reader's pace while it reads.
    DrainingWriter::followReaders(true);
    auto* clock = new dispatch::VirtualTime;
    dispatch::mainQueue()->async([clock] { clock->startAutoAdvance(); });
  }
  installQuietServices();
  std::shared_ptr<scenario::SimMachine> machine;
  try {
    machine = options.scenarioPath ? scenario::SimMachine::load(readScenario(*options.scenarioPath),
                                                                directoryOf(*options.scenarioPath))
                                   : scenario::SimMachine::load(scenario::defaultScenario(), ".");
  } catch (const scenario::ScenarioError& e) {
    std::cerr << "ostrel-audio-helper-sim: scenario: " << e.what() << "\n";
    return kScenarioError;
  }
  if (options.recordsPath) writeRecordsAtExit(machine, *options.recordsPath);
  if (!options.virtualClock) machine->useRealClock();
  machine->start();
  cli::runMain(std::move(options.helperWords), app::helperCommands());
}
