// What `main` does with the command line: pick the command by its word, let
// it read its options, keep the started command object alive for the rest of
// the process and park the main thread in the dispatch main loop.
//
// `main` passes the table of its commands (app/helper_commands.h); each
// plugs in its object with `sessionCommand<Options, Session>("word")`, or
// `standaloneCommand` for one that runs to completion.
//
// Threading: the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// The program's command-line words without the program path; index 0 is the
// command word.
extern std::vector<std::string> arguments;

// The started command object; the only strong reference that keeps it (and
// every queue and source it owns) alive while the main thread sits in the
// dispatch main loop. Never cleared.
extern std::shared_ptr<void> activeSession;

// A created command object, type-erased: `main` keeps `object` and calls `run`.
struct CommandObject {
  std::shared_ptr<void> object;
  std::function<void()> run;
};

// One command word and how to start it.
struct Command {
  std::string word;
  // Reads the command's options from the whole argument array and creates
  // its object; nothing means a usage error. A command that runs to
  // completion ends the process in here and never returns.
  std::function<std::optional<CommandObject>(const std::vector<std::string>& arguments)> start;
  // The command reads the stop signals with signal sources of its own.
  // `main` holds them from its first line; for any other command they are
  // released before it starts, and take their default action.
  bool watchesStopSignals = false;
};

// `command`, marked as one that watches the stop signals.
inline Command watchingStopSignals(Command command) {
  command.watchesStopSignals = true;
  return command;
}

// Stores `words` in `arguments`, finds the command whose word equals the
// first word exactly, starts it and parks the main thread in the dispatch
// main loop. No words, an unknown word or a usage error: the usage text and
// exit 64. Never returns.
[[noreturn]] void runMain(std::vector<std::string> words, const std::vector<Command>& commands);

// A command whose object is created from its parsed options and sent `run()`.
template <class Options, class Session>
Command sessionCommand(std::string word) {
  return Command{std::move(word),
                 [](const std::vector<std::string>& words) -> std::optional<CommandObject> {
                   auto options = Options::parse(words);
                   if (!options) return std::nullopt;
                   auto session = std::make_shared<Session>(*options);
                   Session* raw = session.get();
                   return CommandObject{std::move(session), [raw] { raw->run(); }};
                 }};
}

// A command that reads no options and runs to completion (`run` ends the
// process).
inline Command standaloneCommand(std::string word, void (*run)()) {
  return Command{std::move(word),
                 [run](const std::vector<std::string>&) -> std::optional<CommandObject> {
                   run();
                   return std::nullopt;
                 }};
}

}  // namespace cli
