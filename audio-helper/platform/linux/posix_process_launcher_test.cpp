/*
 * Checks the mapping from macOS tool paths to their Linux invocations. It also checks that a
 * missing executable comes back as the system's message rather than a child, and that each of a
 * child's streams reads to end of file.
 */
#include "audio-helper/platform/linux/posix_process_launcher.h"

#include <gtest/gtest.h>

namespace {

using platform::linux_os::PosixProcessLauncher;
using Args = std::vector<std::string>;

TEST(PosixProcessLauncher, MapsMacToolsToTheirLinuxInvocation) {
  struct Case {
    std::string path;
    Args arguments;
    std::string program;
    Args linuxArguments;
  };
  // The first case gains an f after -F, and the second already has one. The last two paths and
  // their arguments pass through unchanged.
  const Case cases[] = {
      {"/usr/sbin/lsof",
       {"-nP", "-a", "-p", "1,2", "-iUDP", "-F", "pntP"},
       "/usr/bin/lsof",
       {"-nP", "-a", "-p", "1,2", "-iUDP", "-F", "pntPf"}},
      {"/usr/sbin/lsof", {"-F", "pfn"}, "/usr/bin/lsof", {"-F", "pfn"}},
      {"/usr/bin/pgrep", {"-f", "x"}, "/usr/bin/pgrep", {"-f", "x"}},
      {"/usr/bin/pmset", {"-g", "assertions"}, "/usr/bin/pmset", {"-g", "assertions"}},
  };
  for (const Case& c : cases) {
    const auto [program, arguments] = PosixProcessLauncher::linuxInvocation(c.path, c.arguments);
    EXPECT_EQ(program, c.program);
    EXPECT_EQ(arguments, c.linuxArguments);
  }
}

TEST(PosixProcessLauncher, AMissingExecutableIsALaunchErrorWithTheSystemsReason) {
  PosixProcessLauncher launcher;
  // This path is expected to be absent here, so posix_spawn fails with ENOENT and the launch
  // returns its text.
  const auto launched = launcher.launch("/usr/bin/pmset", {"-g", "assertions"});
  ASSERT_TRUE(std::holds_alternative<std::string>(launched));
  EXPECT_EQ(std::get<std::string>(launched), "No such file or directory");
}

TEST(PosixProcessLauncher, ReadsBothStreamsToEndOfFile) {
  PosixProcessLauncher launcher;
  // The shell writes three bytes to each stream. That is small enough that reading all of one
  // stream before the other cannot stall the child.
  auto launched = launcher.launch("/bin/sh", {"-c", "printf out; printf err >&2"});
  auto child = std::get<std::shared_ptr<platform::ChildProcess>>(launched);
  char buffer[64];
  std::string out;
  // read returns 0 only once every write end is closed. The parent closed its own write ends at
  // launch, so this waits on the child's copies alone.
  while (const auto n = child->read(platform::ChildProcess::Stream::output, buffer, sizeof buffer))
    out.append(buffer, n);
  std::string err;
  while (const auto n = child->read(platform::ChildProcess::Stream::error, buffer, sizeof buffer))
    err.append(buffer, n);
  child->waitUntilExit();
  // waitUntilExit has reaped the child, so terminate sends no signal.
  child->terminate();  // after reaping: nothing happens
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
}

}  // namespace
