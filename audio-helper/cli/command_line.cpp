/*
 * Finds the command whose word equals the first argument, releases the stop signals unless that
 * command watches them, starts it, keeps its object in activeSession, runs it once and parks in
 * the dispatch main loop; anything else reaches usage.
 */
#include "audio-helper/cli/command_line.h"

#include "audio-helper/cli/process_start.h"
#include "audio-helper/cli/usage.h"
#include "audio-helper/platform/dispatch/dispatch.h"

namespace cli {

std::vector<std::string> arguments;
std::shared_ptr<void> activeSession;

void runMain(std::vector<std::string> words, const std::vector<Command>& commands) {
  arguments = std::move(words);
  activeSession.reset();
  if (arguments.empty()) usage();
  for (const auto& command : commands) {
    if (arguments.front() != command.word) continue;
    if (!command.watchesStopSignals) releaseStopSignals();
    auto created = command.start(arguments);
    if (!created) usage();
    activeSession = created->object;
    auto run = std::move(created->run);
    // Dropping the optional's copy leaves activeSession as the object's strong owner before run
    // starts.
    created.reset();
    run();
    run = nullptr;
    dispatch::dispatchMain();
  }
  usage();
}

}  // namespace cli
