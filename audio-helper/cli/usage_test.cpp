/*
 * Checks the usage text byte for byte, rebuilding it from its two repeated indents so that a stray
 * or missing space fails the test.
 */
#include "audio-helper/cli/usage.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UsageTest, TextIsExact) {
  // Option lines continue after 41 spaces; a later command starts after 7, the width of "usage: ".
  const std::string continuation(41, ' ');
  const std::string command(7, ' ');
  const std::string expected =
      "usage: ostrel-audio-helper-macos capture  [--rate 48000] [--frame-ms 10] [--events-fd 3]\n" +
      continuation + "[--tracks mic,system] [--exclude-pid PID]...\n" +  //
      continuation + "[--tap-name NAME] [--pause-mic-when-muted]\n" +    //
      command + "ostrel-audio-helper-macos sessions [--interval 1000] [--exclude-pid PID]...\n" +
      continuation + "[--tab-host HOST]...\n" +  //
      command + "ostrel-audio-helper-macos browser-tabs\n" + command +
      "ostrel-audio-helper-macos probe-system-audio [--hold-ms 600] [--tap-name NAME]\n" +
      continuation + "[--exclude-pid PID]... [--events-fd 1]\n";
  EXPECT_EQ(cli::usageText(), expected);
  // Also pins the total byte count.
  EXPECT_EQ(cli::usageText().size(), 616u);
}

}  // namespace
