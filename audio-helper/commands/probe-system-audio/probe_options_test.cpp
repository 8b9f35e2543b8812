/*
 * Checks the probe's option parser against a table of command lines, each saying whether it is
 * accepted and which values it should yield. It also checks that `--exclude-pid` is read through
 * the shared cases that every command is tested with.
 */
#include "audio-helper/commands/probe-system-audio/probe_options.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/cli/test_options.h"

namespace {

using Words = std::vector<std::string>;

using cli::ownAnd;

TEST(ProbeOptionsTest, ParsesTheCommandLine) {
  struct Case {
    const char* name;
    Words words;
    bool accepted;
    std::int64_t holdMs = 600;
    std::string tapName = "System Audio";
    std::int32_t eventsFd = 1;
    std::set<pid_t> excludedPIDs = ownAnd({});
  };
  // An unreadable hold or descriptor is still accepted, with its default, because the parser falls
  // back with `value_or`; only the range check rejects, so 5000 passes and 5001 fails.
  const std::vector<Case> cases = {
      {"defaults", {"probe-system-audio"}, true},
      {"longest hold", {"probe-system-audio", "--hold-ms", "5000"}, true, 5000},
      {"no hold", {"probe-system-audio", "--hold-ms", "0"}, true, 0},
      {"hold too long", {"probe-system-audio", "--hold-ms", "5001"}, false},
      {"negative hold", {"probe-system-audio", "--hold-ms", "-1"}, false},
      {"unreadable hold", {"probe-system-audio", "--hold-ms", "x"}, true, 600},
      {"every option",
       {"probe-system-audio", "--hold-ms", "100", "--tap-name", "Probe", "--events-fd", "4",
        "--exclude-pid", "99"},
       true,
       100,
       "Probe",
       4,
       ownAnd({99})},
      {"unreadable descriptor", {"probe-system-audio", "--events-fd", "3.0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ProbeOptions::parse(c.words);
    // Acceptance is asserted before any field is read, so a case with an unexpected result stops
    // here instead of reading an empty optional.
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (!parsed) continue;
    EXPECT_EQ(parsed->holdMs, c.holdMs);
    EXPECT_EQ(parsed->tapName, c.tapName);
    EXPECT_EQ(parsed->eventsFd, c.eventsFd);
    EXPECT_EQ(parsed->excludedPIDs, c.excludedPIDs);
  }
}

// `--exclude-pid` as every command reads it.
TEST(ProbeOptionsTest, ExcludesProcessesAsEveryCommandDoes) {
  for (const auto& c : cli::excludedProcessesCases()) {
    SCOPED_TRACE(c.name);
    // The command word goes first because the parser reads the whole argument array, with the
    // command at index 0.
    const auto parsed = ProbeOptions::parse(c.after("probe-system-audio"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->excludedPIDs, c.excluded);
  }
}

}  // namespace
