// The `probe-system-audio` command of the built helper on this machine. Linux
// has no process taps: the audio platform refuses the tap as an unsupported
// operation, and the probe says so in its one event, on standard output by
// default or on the descriptor given, and exits 0.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process_runner.h"

namespace {

using process_testing::runProcess;

const std::string kHelper = OSTREL_AUDIO_HELPER_MACOS_PATH;

const std::string kRefusal =
    "системный звук недоступен: AudioHardwareCreateProcessTap → 1970171760 ('unop')";
const std::string kEvent = R"({"code":"system-audio-unsupported","ev":"probe","frames":0,)"
                           R"("message":")" +
                           kRefusal + R"(","systemAudio":"unsupported"})" + "\n";
const std::string kResultLine =
    "# probe-system-audio: unsupported (system-audio-unsupported) frames=0 — " + kRefusal + "\n";

TEST(ProbeSystemAudioProcessTest, ThePlatformsRefusalIsTheOneEventAndTheExitIsZero) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    // The excluded list the start line shows, without the helper's own PID.
    std::string othersExcluded;
    bool eventsOnError;
  };
  const std::vector<Case> cases = {
      {"defaults", {"probe-system-audio"}, "", false},
      {"no hold", {"probe-system-audio", "--hold-ms", "0"}, "", false},
      {"excluded processes",
       {"probe-system-audio", "--exclude-pid", "1", "--exclude-pid", "2"},
       "1, 2, ",
       false},
      {"events on standard error", {"probe-system-audio", "--events-fd", "2"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = runProcess(kHelper, c.words);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    // The helper's own PID is always excluded; it is the last (largest) here.
    const std::string err = result.err;
    const std::string head = "# probe-system-audio: holdMs=";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    const std::size_t listAt = err.find(" excludedPIDs=[" + c.othersExcluded);
    ASSERT_NE(listAt, std::string::npos) << err;
    const std::size_t lineEnd = err.find("]\n", listAt);
    ASSERT_NE(lineEnd, std::string::npos);
    const std::string rest = err.substr(lineEnd + 2);
    if (c.eventsOnError) {
      EXPECT_EQ(rest, kResultLine + kEvent);
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(rest, kResultLine);
      EXPECT_EQ(result.out, kEvent);
    }
  }
}

}  // namespace
