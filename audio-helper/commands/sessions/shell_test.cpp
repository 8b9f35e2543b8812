#include "audio-helper/commands/sessions/shell.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "audio-helper/output/test_capture.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/linux/posix_process_launcher.h"
#include "audio-helper/platform/sim/test_environment.h"

namespace {

using namespace std::chrono_literals;

// A diagnostic channel on an in-memory file the test reads back.
class CapturedDiag {
 public:
  CapturedDiag() : channel_(file_.fd()) {}
  DiagnosticChannel& channel() { return channel_; }
  std::string text() const { return file_.text(); }

 private:
  testing_support::CapturedFd file_;
  DiagnosticChannel channel_;
};

class RealShell : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::installProcessLauncher(std::make_shared<platform::linux_os::PosixProcessLauncher>());
  }
  platform::sim::TestEnvironment env{platform::sim::TestEnvironment::Time::realTime};
  CapturedDiag diag;
};

TEST_F(RealShell, CollectsOutputOfAToolAndIgnoresItsExitStatus) {
  const ShellResult r = Shell::run("/bin/sh", {"-c", "printf 'привет\\n'; echo noise >&2; exit 3"},
                                   2s, diag.channel());
  EXPECT_EQ(r.outcome, ProbeOutcome::ok);
  EXPECT_EQ(r.output, "привет\n");
  EXPECT_GE(r.durationMs, 0);
  EXPECT_EQ(diag.text(), "");
}

TEST_F(RealShell, PgrepWithoutAMatchIsAnEmptySuccess) {
  const ShellResult r =
      Shell::run("/usr/bin/pgrep", {"-f", "no-such-process-[0-9]{40}"}, 2s, diag.channel());
  EXPECT_EQ(r.outcome, ProbeOutcome::ok);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(diag.text(), "");
}

TEST_F(RealShell, BytesThatAreNotUtf8ComeOutAsReplacementCharacters) {
  // One process name cut in the middle of a letter must not cost the rest of
  // the output (every power assertion of a pmset run).
  const ShellResult r =
      Shell::run("/usr/bin/printf", {"abc\\377\\376def\\nТелегра\\320\\n"}, 2s, diag.channel());
  EXPECT_EQ(r.outcome, ProbeOutcome::ok);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(r.output, "abc" + fffd + fffd + "def\nТелегра" + fffd + "\n");
}

TEST_F(RealShell, AMegabyteOnBothStreamsDoesNotDeadlock) {
  // Standard error first: without a reader draining it the tool would block
  // on the full pipe and never close its standard output.
  const ShellResult r = Shell::run(
      "/bin/sh",
      {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"},
      2s, diag.channel());
  EXPECT_EQ(r.outcome, ProbeOutcome::ok);
  EXPECT_EQ(r.output, std::string(1 << 20, 'o'));
}

TEST_F(RealShell, SpawnFailureIsReportedOncePerFiveSeconds) {
  const std::string path = "/nonexistent/ostrel-tool";
  const ShellResult first = Shell::run(path, {"-x"}, 2s, diag.channel());
  const ShellResult second = Shell::run(path, {"-x"}, 2s, diag.channel());
  EXPECT_EQ(first.outcome, ProbeOutcome::spawnError);
  EXPECT_EQ(first.output, "");
  EXPECT_EQ(second.outcome, ProbeOutcome::spawnError);
  EXPECT_EQ(diag.text(), "# не удалось запустить " + path + ": No such file or directory\n");
}

// Whether `pid` ends within `timeoutMs`, watched through a process file
// descriptor (a reaped process counts as ended).
bool endsWithin(pid_t pid, int timeoutMs) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeoutMs);
  ::close(fd);
  return ready == 1;
}

TEST_F(RealShell, ATimedOutToolIsTerminatedEvenWhenTheCallerBlocksAndIgnoresSignals) {
  // The helper ignores SIGTERM and runs the tool from a runtime thread,
  // which blocks signals; the tool must still end on the runner's SIGTERM.
  // Named after this process, so that copies of the test run side by side.
  const std::string pidFile =
      ::testing::TempDir() + "shell_test_sleeper." + std::to_string(::getpid()) + ".pid";
  std::remove(pidFile.c_str());
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);

  ShellResult r;
  auto queue = dispatch::makeSerialQueue("shell-test.caller");
  queue->sync([&] {
    r = Shell::run("/bin/sh",
                   {"-c", "echo $$ > '" + pidFile + "'; echo partial; exec /bin/sleep 30"}, 2s,
                   diag.channel());
  });
  ::sigaction(SIGTERM, &previous, nullptr);

  EXPECT_EQ(r.outcome, ProbeOutcome::timeout);
  EXPECT_EQ(r.output, "");
  EXPECT_GE(r.durationMs, 2000);
  EXPECT_EQ(diag.text(), "# /bin/sh не уложился в 2.0 с — снимаю\n");

  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(endsWithin(pid, 5000));
  std::remove(pidFile.c_str());
}

TEST(ShellSecondsText, ShortestRoundTripWithAFraction) {
  EXPECT_EQ(Shell::secondsText(2s), "2.0");
  EXPECT_EQ(Shell::secondsText(250ms), "0.25");
  EXPECT_EQ(Shell::secondsText(100ms), "0.1");
  EXPECT_EQ(Shell::secondsText(1min), "60.0");
  EXPECT_EQ(Shell::secondsText(std::chrono::duration<double>(1.0 / 3)), "0.3333333333333333");
}

// Real tools in virtual time (a simulated helper's sessions probes): the two
// stream readers are jobs of the one executor, and each real read runs
// outside it, so standard error drains while standard output is read.
TEST(RealShellInVirtualTime, BothStreamReadersRunAtOnce) {
  platform::sim::TestEnvironment env;
  platform::installProcessLauncher(std::make_shared<platform::linux_os::PosixProcessLauncher>());
  CapturedDiag diag;
  std::promise<ShellResult> result;
  auto queue = dispatch::makeSerialQueue("shell-test.virtual-caller");
  queue->async([&] {
    result.set_value(Shell::run("/bin/sh",
                                {"-c",
                                 "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                                 "head -c 1048576 /dev/zero | tr '\\0' o"},
                                1h, diag.channel()));
  });
  std::future<ShellResult> done = result.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the readers hold each other";
  const ShellResult r = done.get();
  EXPECT_EQ(r.outcome, ProbeOutcome::ok);
  EXPECT_EQ(r.output, std::string(1 << 20, 'o'));
}

// The runner's own waits, on simulated tools in virtual time.
class SimulatedShell : public ::testing::Test {
 protected:
  platform::sim::TestEnvironment env;
  platform::sim::SimProcessLauncher* tools = &env.processLauncher();
  CapturedDiag diag;

  // Runs the tool from a queue so that the test thread can drive the clock.
  ShellResult runOnQueue(const std::string& path) {
    ShellResult result;
    auto queue = dispatch::makeSerialQueue("shell-test.sim-caller");
    queue->async([&] { result = Shell::run(path, {}, 2s, diag.channel()); });
    env.time().fastForwardBy(std::chrono::seconds(10));
    return result;
  }
};

TEST_F(SimulatedShell, AToolWithinTheLimitCountsItsOwnTime) {
  tools->setTool("/t", {std::nullopt, "out", "err", std::chrono::milliseconds(1500), false});
  const ShellResult r = runOnQueue("/t");
  EXPECT_EQ(r, (ShellResult{"out", ProbeOutcome::ok, 1500}));
  EXPECT_EQ(tools->terminations(), 0u);
}

TEST_F(SimulatedShell, GraceWaitsEndWhenTheToolDiesAndLastTwoSecondsWhenItDoesNot) {
  tools->setTool("/hangs", {std::nullopt, "late", "", std::chrono::minutes(10), false});
  EXPECT_EQ(runOnQueue("/hangs"), (ShellResult{"", ProbeOutcome::timeout, 2000}));
  EXPECT_EQ(tools->terminations(), 1u);

  tools->setTool("/stubborn", {std::nullopt, "late", "", std::chrono::minutes(10), true});
  EXPECT_EQ(runOnQueue("/stubborn"), (ShellResult{"", ProbeOutcome::timeout, 4000}));
}

}  // namespace
