/*
 * Death tests that run runMain in a child and match its exit code and stderr: a session command
 * must be kept and reach the main loop, a standalone command runs to its end, and an empty line,
 * an unknown word or a bad option exits 64.
 */
#include "audio-helper/cli/command_line.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/cli/options.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/process_exit.h"

namespace {

// The options of the test's commands: a hold of 0 to 5000 ms, 600 by default.
struct HoldOptions {
  std::int64_t holdMs = 600;

  static std::optional<HoldOptions> parse(const std::vector<std::string>& words) {
    HoldOptions options;
    options.holdMs = cli::integerOption(words, "--hold-ms").value_or(600);
    // A readable value outside 0 to 5000, such as 5001, fails the parse and so becomes a usage
    // error; an unreadable one counts as absent and keeps 600.
    if (options.holdMs < 0 || options.holdMs > 5000) return std::nullopt;
    return options;
  }
};

// A command object that proves, from the main loop, that main kept it and
// started it.
class FakeSession {
 public:
  explicit FakeSession(const HoldOptions& options) : holdMs_(options.holdMs) {}
  void run() {
    // kept=1 holds only if runMain stored this object in activeSession before calling run.
    const bool kept = cli::activeSession.get() == this;
    const long holdMs = static_cast<long>(holdMs_);
    // The block runs only once dispatchMain serves the main queue, so its line proves the loop
    // started.
    dispatch::mainQueue()->async([kept, holdMs] {
      std::fprintf(stderr, "main loop: kept=%d hold=%ld args=%zu\n", kept, holdMs,
                   cli::arguments.size());
      platform::exitProcess(0);
    });
  }

 private:
  std::int64_t holdMs_;
};

[[noreturn]] void standaloneRun() {
  std::fputs("standalone ran\n", stderr);
  platform::exitProcess(0);
}

std::vector<cli::Command> commands() {
  return {
      cli::sessionCommand<HoldOptions, FakeSession>("probe"),
      cli::standaloneCommand("tabs", standaloneRun),
  };
}

class CommandLineDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test instead of forking the
  // running process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CommandLineDeathTest, StartsTheSessionKeepsItAndRunsTheMainLoop) {
  // args=3 counts the command word and the two option words.
  EXPECT_EXIT(cli::runMain({"probe", "--hold-ms", "250"}, commands()), testing::ExitedWithCode(0),
              "^main loop: kept=1 hold=250 args=3\n$");
}

TEST_F(CommandLineDeathTest, RunsAStandaloneCommandToItsEnd) {
  EXPECT_EXIT(cli::runMain({"tabs", "--whatever"}, commands()), testing::ExitedWithCode(0),
              "^standalone ran\n$");
}

TEST_F(CommandLineDeathTest, UsageErrorsExit64) {
  EXPECT_EXIT(cli::runMain({}, commands()), testing::ExitedWithCode(64), "^usage: ");
  // Words match exactly, so "Probe" is unknown.
  EXPECT_EXIT(cli::runMain({"Probe"}, commands()), testing::ExitedWithCode(64), "^usage: ");
  EXPECT_EXIT(cli::runMain({"probe", "--hold-ms", "5001"}, commands()), testing::ExitedWithCode(64),
              "^usage: ");
}

}  // namespace
