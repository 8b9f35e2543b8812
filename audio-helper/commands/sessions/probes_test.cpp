/*
 * Tests the sessions probes in two ways. The first runs them against the simulated tools, process
 * table, workspace, window server, host information and HAL of a TestEnvironment in virtual time.
 * The second runs them against this Linux machine's real processes, /proc and sockets. The
 * simulated tests first set canned tool output or platform state, then call a probe and compare
 * its typed result, often also checking the exact tool invocations the simulation recorded. The
 * real fixture installs the Linux implementation of each platform piece in SetUp, so every probe
 * in those tests reaches the live system.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio-helper/commands/sessions/audio_inventory.h"
#include "audio-helper/commands/sessions/machine_probe.h"
#include "audio-helper/commands/sessions/system_probe.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/hal.h"
#include "audio-helper/platform/host_info.h"
#include "audio-helper/platform/linux/empty_workspace.h"
#include "audio-helper/platform/linux/linux_host_info.h"
#include "audio-helper/platform/linux/no_core_audio_hal.h"
#include "audio-helper/platform/linux/posix_process_launcher.h"
#include "audio-helper/platform/linux/proc_process_table.h"
#include "audio-helper/platform/process_launcher.h"
#include "audio-helper/platform/process_table.h"
#include "audio-helper/platform/sim/test_environment.h"
#include "audio-helper/platform/utf8.h"
#include "audio-helper/platform/window_server.h"
#include "audio-helper/platform/workspace.h"

namespace {

using platform::sim::SimTool;

// A StringRef with no value, used to give a simulated device a missing name rather than an empty
// one.
platform::StringRef StringRefNull() { return std::nullopt; }

// Members are initialised in declaration order, so env exists before the pointers into its
// simulated parts are taken.
class SimulatedProbes : public ::testing::Test {
 protected:
  platform::sim::TestEnvironment env;
  platform::sim::SimProcessLauncher* tools = &env.processLauncher();
  platform::sim::SimProcessTable* table = &env.processTable();
  platform::sim::SimWorkspace* workspace = &env.workspace();
  platform::sim::SimWindowServer* windowServer = &env.windowServer();
  platform::sim::SimHostInfo* host = &env.hostInfo();
  DiagnosticChannel diag{-1};
};

// lsof's field output (p pid, f descriptor, t type, P protocol, n name) for pid 77 becomes one
// IPv4 socket with local "*:5353" and no remote. Candidates absent from the output get no entry at
// all.
TEST_F(SimulatedProbes, LsofRunsOnceForAllCandidatesWithTheExactArguments) {
  tools->setTool(SystemProbe::kLsofPath,
                 SimTool{std::nullopt, "p77\nf4\ntIPv4\nPUDP\nn*:5353\n", "", {}, false});
  const auto result = SystemProbe::udpSockets({812, 77, 4711}, diag);
  ASSERT_EQ(tools->runs().size(), 1u);
  EXPECT_EQ(tools->runs()[0].path, "/usr/sbin/lsof");
  // The candidates are joined by commas in the order given, and -a makes lsof require both the pid
  // and the UDP selection.
  EXPECT_EQ(tools->runs()[0].arguments,
            (std::vector<std::string>{"-nP", "-a", "-p", "812,77,4711", "-iUDP", "-F", "pntP"}));
  EXPECT_EQ(result.outcome, ProbeOutcome::ok);
  EXPECT_EQ(result.sockets,
            (std::map<std::int32_t, std::vector<UdpSocket>>{{77, {{"IPv4", "*:5353", ""}}}}));

  // An empty candidate list launches nothing: the run count stays 1, and the outcome is absent
  // rather than ok.
  const auto none = SystemProbe::udpSockets({}, diag);
  EXPECT_EQ(tools->runs().size(), 1u);
  EXPECT_FALSE(none.outcome.has_value());
  EXPECT_TRUE(none.sockets.empty());
}

TEST_F(SimulatedProbes, PgrepOutputIsReadLineByLineAndTrimmed) {
  // Each line is trimmed, including tabs, '\r' and U+00A0, and kept only if it is a whole integer.
  // Blank lines, "abc" and "1 2" go, while "-5" stays, giving 12, 34 and -5.
  tools->setTool(
      SystemProbe::kPgrepPath,
      SimTool{std::nullopt, " 12 \n\n\r\nabc\n\t34\xC2\xA0\r\n-5\n1 2\n", "", {}, false});
  // The pattern reaches pgrep -f as a single argument, spaces included.
  const auto found = SystemProbe::pids("Slack Helper --type=utility", diag);
  EXPECT_EQ(found.pids, (std::vector<std::int32_t>{12, 34, -5}));
  EXPECT_EQ(found.outcome, ProbeOutcome::ok);
  EXPECT_EQ(tools->runs()[0].arguments,
            (std::vector<std::string>{"-f", "Slack Helper --type=utility"}));

  // A SimTool whose first field holds a failure reason makes the launch fail; the probe then
  // reports spawnError with no pids.
  tools->setTool(SystemProbe::kPgrepPath, SimTool{"No such file or directory", "", "", {}, false});
  const auto failed = SystemProbe::pids("x", diag);
  EXPECT_TRUE(failed.pids.empty());
  EXPECT_EQ(failed.outcome, ProbeOutcome::spawnError);
}

TEST_F(SimulatedProbes, PmsetRunsWithAssertionsArguments) {
  // No pmset tool is set in the simulation, so the launch fails, yet the attempt is still recorded
  // with its path and arguments.
  const ShellResult r = SystemProbe::pmsetAssertionsResult(diag);
  EXPECT_EQ(r.outcome, ProbeOutcome::spawnError);
  EXPECT_EQ(tools->runs()[0].path, "/usr/bin/pmset");
  EXPECT_EQ(tools->runs()[0].arguments, (std::vector<std::string>{"-g", "assertions"}));
}

TEST_F(SimulatedProbes, IdentityPrefersTheApplicationThenTheKernel) {
  // Process 100 has only kernel data, so its path is lower-cased and its bundle id is empty.
  // Process 200 is also a workspace application, whose name, bundle id and path win over the
  // kernel's.
  table->addProcess(100, {1, "coreaudiod", "/usr/sbin/CoreAudioD"});
  table->addProcess(200, {1, "zoom.us", "/Applications/zoom.us.app/Contents/MacOS/zoom.us"});
  table->addProcess(300, {1, "", ""});
  table->addProcess(400, {1, std::nullopt, "/Программы/Звонок"});
  workspace->addApplication({200, "us.zoom.xos", "Zoom", "/Applications/Zoom.APP/zoom"});
  workspace->addApplication({500, std::nullopt, std::nullopt, std::nullopt});

  EXPECT_EQ(SystemProbe::identity(100),
            (ProcessIdentity{"coreaudiod", "", "/usr/sbin/coreaudiod"}));
  EXPECT_EQ(SystemProbe::identity(200),
            (ProcessIdentity{"Zoom", "us.zoom.xos", "/applications/zoom.app/zoom"}));
  EXPECT_EQ(SystemProbe::identity(300), std::nullopt);  // every name empty
  // Lower-casing is not ASCII-only: the Cyrillic path comes back lower-cased, and a missing kernel
  // name becomes empty.
  EXPECT_EQ(SystemProbe::identity(400), (ProcessIdentity{"", "", "/программы/звонок"}));
  // An application with no process-table entry and no fields gives no identity.
  EXPECT_EQ(SystemProbe::identity(500), std::nullopt);
  EXPECT_EQ(SystemProbe::identity(999), std::nullopt);  // gone

  // processPath returns the kernel path as stored, without lower-casing, and gives nothing for an
  // empty path.
  EXPECT_EQ(SystemProbe::processPath(400), "/Программы/Звонок");
  EXPECT_EQ(SystemProbe::processPath(300), std::nullopt);
  EXPECT_EQ(SystemProbe::processPath(999), std::nullopt);
}

TEST_F(SimulatedProbes, FrontmostApplication) {
  // With no frontmost application set there is no result; a missing bundle id later comes back as
  // an empty string.
  EXPECT_EQ(SystemProbe::frontmost(), std::nullopt);
  workspace->addApplication({42, std::nullopt, "Terminal", std::nullopt});
  workspace->setFrontmost(42);
  EXPECT_EQ(SystemProbe::frontmost(), (RunningApp{42, "", "Terminal"}));
}

TEST_F(SimulatedProbes, WindowsKeepOnlyThoseWithAnOwnerName) {
  using platform::WindowDescription;
  using platform::WindowNumber;
  using platform::WindowOtherValue;
  const std::string owner = platform::kCGWindowOwnerName;
  const std::string title = platform::kCGWindowName;
  const std::string pid = platform::kCGWindowOwnerPID;
  // In this list only entries whose owner is a non-empty string are kept. The 64-bit pid
  // 0x100000005 is cut to its low 32 bits, 5. The floating-point pid 12.0 and the string "13" both
  // give 0, and a title that is not a string gives an empty title.
  windowServer->setWindowList(platform::WindowList{
      WindowDescription{{owner, "Zoom"}, {title, "Meeting"}, {pid, WindowNumber{std::int32_t{7}}}},
      WindowDescription{{title, "no owner"}, {pid, WindowNumber{std::int32_t{8}}}},
      WindowDescription{{owner, ""}, {pid, WindowNumber{std::int32_t{9}}}},
      WindowDescription{{owner, WindowOtherValue{"number"}}},
      WindowDescription{{owner, "Dock"}, {pid, WindowNumber{std::int64_t{0x100000005}}}},
      WindowDescription{
          {owner, "Finder"}, {title, WindowOtherValue{"null"}}, {pid, WindowNumber{12.0}}},
      WindowDescription{{owner, "Menu"}, {pid, "13"}},
  });
  EXPECT_EQ(SystemProbe::windows(),
            (std::vector<WindowInfo>{
                {7, "Zoom", "Meeting"}, {5, "Dock", ""}, {0, "Finder", ""}, {0, "Menu", ""}}));
  // The probe asks the window server exactly once per call.
  ASSERT_EQ(windowServer->calls().size(), 1u);
  EXPECT_EQ(windowServer->calls()[0].options, 17u);
  EXPECT_EQ(windowServer->calls()[0].relativeToWindow, 0u);

  // One entry that is not a dictionary spoils the list; no list at all too.
  windowServer->setWindowList(
      platform::WindowList{WindowDescription{{owner, "Zoom"}}, std::nullopt});
  EXPECT_TRUE(SystemProbe::windows().empty());
  windowServer->setWindowList(std::nullopt);
  EXPECT_TRUE(SystemProbe::windows().empty());
}

// Each indicator maps on its own. Thermal codes 0 to 3 give nominal, fair, serious and critical,
// while 4 and -1 give nothing. Memory-pressure codes 1, 2 and 4 give normal, warn and critical,
// while 0, 3 and 5 give nothing.
TEST_F(SimulatedProbes, MachineStateMapsEachIndicatorOnItsOwn) {
  struct Case {
    platform::sim::SimHostInfo::Answers answers;
    MachineState expected;
  };
  // With this swap usage the expected value is 3: (3 << 20) + 12345 bytes is just over 3 MiB.
  // Cases without swap data expect none.
  const platform::SwapUsage swap{1ull << 32, 0, (3ull << 20) + 12345, 4096, true};
  const Case cases[] = {
      {{}, {}},
      {{0, false, 1, swap, {}}, {"nominal", false, "normal", 3}},
      {{1, true, 2, {}, {}}, {"fair", true, "warn", {}}},
      {{2, {}, 3, {}, {}}, {"serious", {}, {}, {}}},
      {{3, {}, 4, {}, {}}, {"critical", {}, "critical", {}}},
      {{4, {}, 0, {}, {}}, {{}, {}, {}, {}}},
      {{-1, {}, 5, {}, {}}, {{}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    host->setAnswers(c.answers);
    EXPECT_EQ(MachineProbe::read(), c.expected);
  }
}

// Process objects are listed in object order with pid, bundle id and the running-input and
// running-output flags; an unset bundle id becomes empty.
TEST(AudioInventory, ProcessObjectsOfCoreAudio) {
  using platform::sim::SimHal;
  platform::sim::TestEnvironment env;
  auto hal = SimHal::Builder()
                 .process(60)
                 .pid(4711)
                 .bundleID(std::string("us.zoom.xos"))
                 .runningInput()
                 .process(61)
                 .pid(812)
                 .runningOutput()
                 .process(62)
                 .pid(99)
                 .build();
  env.install(hal);
  EXPECT_EQ(
      AudioInventory::audioProcesses(),
      (std::vector<AudioProcess>{
          {4711, "us.zoom.xos", true, false}, {812, "", false, true}, {99, "", false, false}}));

  // An object without a pid is dropped, while a failed read of the running-input flag only leaves
  // that flag false and keeps the process.
  hal->removeProperty(61, platform::kAudioProcessPropertyPID);
  hal->failPropertyRead(62, platform::kAudioProcessPropertyIsRunningInput,
                        platform::kAudioHardwareUnspecifiedError);
  EXPECT_EQ(
      AudioInventory::audioProcesses(),
      (std::vector<AudioProcess>{{4711, "us.zoom.xos", true, false}, {99, "", false, false}}));

  // No process objects gives an empty list, but a missing process-object list property gives
  // nothing, so callers can tell the two apart.
  env.install(SimHal::Builder().build());
  EXPECT_EQ(AudioInventory::audioProcesses(), std::vector<AudioProcess>{});

  auto noList = SimHal::Builder().process(60).pid(1).build();
  noList->removeProperty(platform::kAudioObjectSystemObject,
                         platform::kAudioHardwarePropertyProcessObjectList);
  env.install(noList);
  EXPECT_EQ(AudioInventory::audioProcesses(), std::nullopt);
}

TEST(AudioInventory, TextThatIsNotUtf8ArrivesWithReplacementCharacters) {
  using platform::sim::SimHal;
  // U+FFFD in UTF-8. Each invalid byte, or cut-off sequence at the end of a HAL string, is
  // expected to become one of these.
  const std::string r = "\xEF\xBF\xBD";
  auto hal = SimHal::Builder()
                 .process(60)
                 .pid(4711)
                 .bundleID(std::string("com.example.\xFF"))
                 .device(40)
                 .uid(std::string("UID-\xC3"))
                 .name(std::string("Наушники\xD0"))
                 .outputs({2})
                 .build();
  platform::installHal(hal);
  EXPECT_EQ(AudioInventory::audioProcesses(),
            (std::vector<AudioProcess>{{4711, "com.example." + r, false, false}}));
  // Directions are keyed by both the uid and the name, and each key is repaired the same way.
  EXPECT_EQ(
      AudioInventory::deviceDirections(),
      (std::map<std::string, DeviceDirection>{{"UID-" + r, DeviceDirection{false, true}},
                                              {"Наушники" + r, DeviceDirection{false, true}}}));
}

TEST(AudioInventory, DeviceDirectionsByUidAndByName) {
  using platform::sim::SimHal;
  platform::sim::TestEnvironment env;
  auto hal = SimHal::Builder()
                 .device(40)
                 .uid(std::string("Speakers-UID"))
                 .name(std::string("Speakers"))
                 .outputs({2})
                 .device(41)
                 .uid(std::string("Mic-UID"))
                 .name(std::string("Headset"))
                 .inputs({1})
                 .device(42)
                 .uid(std::string("Phones-UID"))
                 .name(std::string("Headset"))
                 .outputs({2})
                 .device(43)
                 .uid(std::string("Silent-UID"))
                 .name(std::string("Silent"))
                 .device(44)
                 .uid(std::string(""))
                 .name(StringRefNull())
                 .inputs({1})
                 .outputs({2})
                 .build();
  env.install(hal);
  using D = DeviceDirection;
  // Read as input then output: Mic is input only, Speakers output only. The two devices named
  // Headset, one input and one output, merge under that name. Device 43 has no streams, and device
  // 44 has an empty uid and a null name, so neither device appears.
  EXPECT_EQ(AudioInventory::deviceDirections(), (std::map<std::string, DeviceDirection>{
                                                    {"Speakers-UID", D{false, true}},
                                                    {"Speakers", D{false, true}},
                                                    {"Mic-UID", D{true, false}},
                                                    {"Headset", D{true, true}},
                                                    {"Phones-UID", D{false, true}},
                                                }));
}

// The probes on this machine's real tools, processes and /proc.
class RealProbes : public ::testing::Test {
 protected:
  // Each platform piece is replaced with its Linux implementation, so the probes below start real
  // tools and read /proc.
  void SetUp() override {
    platform::installProcessLauncher(std::make_shared<platform::linux_os::PosixProcessLauncher>());
    platform::installProcessTable(std::make_shared<platform::linux_os::ProcProcessTable>());
    platform::installWorkspace(std::make_shared<platform::linux_os::EmptyWorkspace>());
    platform::installHostInfo(std::make_shared<platform::linux_os::LinuxHostInfo>());
    platform::installHal(std::make_shared<platform::linux_os::NoCoreAudioHal>());
  }
  // Real time, so waits inside the probes run on the wall clock instead of a virtual clock the
  // test would have to drive.
  platform::sim::TestEnvironment env{platform::sim::TestEnvironment::Time::realTime};
  DiagnosticChannel diag{-1};
};

// Opens a UDP socket. An IPv4 socket with a port is connected to it, which binds an ephemeral
// local port; otherwise it is bound to the address with port 0, so the kernel picks the port.
int udpSocket(int family, const char* address, int connectPort) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (connectPort) {
      a.sin_port = htons(static_cast<std::uint16_t>(connectPort));
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return fd;
}

TEST_F(RealProbes, LsofListsEverySocketOfAProcessSeparately) {
  const int a = udpSocket(AF_INET, "127.0.0.1", 0);
  const int b = udpSocket(AF_INET6, "::1", 0);
  const int c = udpSocket(AF_INET, "127.0.0.1", 9);
  const std::int32_t self = ::getpid();
  // The probe runs while all three sockets are open; they are closed before asserting, so a
  // failing assertion leaves none behind.
  const auto result = SystemProbe::udpSockets({self}, diag);
  ::close(a);
  ::close(b);
  ::close(c);
  ASSERT_EQ(result.outcome, ProbeOutcome::ok);
  ASSERT_EQ(result.sockets.count(self), 1u);
  const auto& sockets = result.sockets.at(self);
  ASSERT_EQ(sockets.size(), 3u);
  EXPECT_EQ(sockets[0].family, "IPv4");
  EXPECT_EQ(sockets[0].local.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(sockets[0].remote, "");
  EXPECT_EQ(sockets[1].family, "IPv6");
  EXPECT_EQ(sockets[1].local.rfind("[::1]:", 0), 0u);
  EXPECT_EQ(sockets[2].remote, "127.0.0.1:9");
}

TEST_F(RealProbes, PgrepFindsAProcessByItsCommandLine) {
  // The pid in the marker keeps parallel runs of this test from finding each other's child.
  const std::string marker = "ostrel-probes-test-" + std::to_string(::getpid());
  const char* argv[] = {"/usr/bin/python3", "-c", "import time; time.sleep(30)", marker.c_str(),
                        nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // pgrep -f matches a regular expression against the whole command line, so the parentheses are
  // escaped. The child is killed and reaped before asserting, so a failure leaves no sleeper.
  const auto found = SystemProbe::pids("import time; time.sleep\\(30\\) " + marker, diag);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(found.outcome, ProbeOutcome::ok);
  EXPECT_EQ(found.pids, (std::vector<std::int32_t>{child}));
}

TEST_F(RealProbes, IdentityAndMachineStateFromProc) {
  // The kernel keeps the first 15 bytes of a program's name; the path is
  // lower-cased for matching.
  const std::filesystem::path program = std::filesystem::canonical(OSTREL_TEST_PROGRAM);
  // The expected path is canonical because the kernel reports the executable's resolved path.
  const auto self = SystemProbe::identity(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->name, program.filename().string().substr(0, 15));
  EXPECT_EQ(self->bundleId, "");
  EXPECT_EQ(self->path, utf8::lowercased(program.string()));
  EXPECT_EQ(SystemProbe::processPath(::getpid()), program.string());

  const MachineState state = MachineProbe::read();
  // These three indicators all come back empty on this host, while swap is read and is never
  // negative.
  EXPECT_FALSE(state.thermal || state.lowPower || state.memPressure);
  EXPECT_TRUE(state.swapUsedMb.has_value());
  EXPECT_GE(*state.swapUsedMb, 0);

  // No pmset tool is found here, so the probe reports a spawn error. The HAL without Core Audio
  // gives no process list and no devices.
  EXPECT_EQ(SystemProbe::pmsetAssertionsResult(diag).outcome, ProbeOutcome::spawnError);
  EXPECT_EQ(AudioInventory::audioProcesses(), std::nullopt);
  EXPECT_TRUE(AudioInventory::deviceDirections().empty());
}

}  // namespace
