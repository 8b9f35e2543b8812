// The helper's command line, seen from the desktop application: the usage
// text and exit status of every usage error, and the exit of a command this
// build does not carry yet.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/cli/usage.h"
#include "tests/process_runner.h"

namespace {

using process_testing::runProcess;
using Words = std::vector<std::string>;

const std::string kHelper = OSTREL_AUDIO_HELPER_MACOS_PATH;

TEST(CommandLineProcessTest, UsageErrorsPrintTheUsageTextAndExit64) {
  const std::vector<Words> cases = {
      {},
      {"Capture"},
      {"CAPTURE"},
      {"record"},
      {""},
      {"--rate", "48000"},
      {"capture", "--rate", "4000"},
      {"capture", "--rate", "192000.5"},
      {"capture", "--rate", "nan"},
      {"capture", "--frame-ms", "0"},
      {"capture", "--frame-ms", "101"},
      {"capture", "--tracks", ",,"},
      {"capture", "--tracks", "speakers"},
      {"probe-system-audio", "--hold-ms", "5001"},
      {"probe-system-audio", "--hold-ms", "-1"},
  };
  for (const auto& words : cases) {
    std::string shown;
    for (const auto& w : words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    const auto result = runProcess(kHelper, words);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 64);
    EXPECT_EQ(result.err, cli::usageText());
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
