#include "audio-helper/commands/sessions/evidence_options.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/cli/test_options.h"

namespace {

using Words = std::vector<std::string>;

using cli::ownAnd;

TEST(EvidenceOptionsTest, ParsesTheCommandLine) {
  struct Case {
    const char* name;
    Words words;
    std::int64_t intervalMs;
    std::vector<std::string> tabHosts;
    std::set<pid_t> excludedPIDs;
  };
  const std::vector<Case> cases = {
      {"defaults", {"sessions"}, 1000, {}, ownAnd({})},
      {"interval within range", {"sessions", "--interval", "2500"}, 2500, {}, ownAnd({})},
      {"short interval raised", {"sessions", "--interval", "10"}, 250, {}, ownAnd({})},
      {"negative interval raised", {"sessions", "--interval", "-5000"}, 250, {}, ownAnd({})},
      {"long interval lowered", {"sessions", "--interval", "999999"}, 60000, {}, ownAnd({})},
      {"64-bit extreme lowered",
       {"sessions", "--interval", "9223372036854775807"},
       60000,
       {},
       ownAnd({})},
      {"bounds kept", {"sessions", "--interval", "250"}, 250, {}, ownAnd({})},
      {"unreadable interval", {"sessions", "--interval", "x"}, 1000, {}, ownAnd({})},
      {"hosts in order, verbatim",
       {"sessions", "--tab-host", "meet.google.com", "--tab-host", " Zoom.us/", "--tab-host",
        "meet.google.com"},
       1000,
       {"meet.google.com", " Zoom.us/", "meet.google.com"},
       ownAnd({})},
      {"a host may look like an option",
       {"sessions", "--tab-host", "--interval", "300"},
       300,
       {"--interval"},
       ownAnd({})},
      {"trailing host option ignored", {"sessions", "--tab-host"}, 1000, {}, ownAnd({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = EvidenceOptions::parse(c.words);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->intervalMs, c.intervalMs);
    EXPECT_EQ(parsed->tabHosts, c.tabHosts);
    EXPECT_EQ(parsed->excludedPIDs, c.excludedPIDs);
  }
}

// `--exclude-pid` as every command reads it.
TEST(EvidenceOptionsTest, ExcludesProcessesAsEveryCommandDoes) {
  for (const auto& c : cli::excludedProcessesCases()) {
    SCOPED_TRACE(c.name);
    const auto parsed = EvidenceOptions::parse(c.after("sessions"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->excludedPIDs, c.excluded);
  }
}

}  // namespace
