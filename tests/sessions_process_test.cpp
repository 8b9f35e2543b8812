// The `sessions` command of the built helper on this machine, with the real
// tools (lsof, pgrep; pmset is missing on Linux) and real processes: a family
// of processes that is excluded and two that are not, all holding UDP
// sockets and carrying a networking helper's words on their command lines.
//
// This runs in real time: the helper polls every 250 ms and prints its first
// snapshot at once, then whenever the evidence changes and 5 s after the last
// print when it does not; the test ends it with SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio-helper/commands/sessions/evidence_session.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kHelper = OSTREL_AUDIO_HELPER_MACOS_PATH;
const std::string kChromeNetwork =
    "Google Chrome Helper --type=utility --utility-sub-type=network.mojom.NetworkService";
const std::string kSlackNetwork =
    "Slack Helper --type=utility --utility-sub-type=network.mojom.NetworkService";

// Binds a UDP socket, starts `depth` generations of descendants doing the
// same, prints its pid and waits to be killed.
// It dies with its parent, so no holder outlives the test.
const char* kHolder = R"(import ctypes, os, signal, socket, subprocess, sys, time
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() == 1:
    sys.exit(0)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
depth = int(sys.argv[1])
if depth > 0:
    subprocess.Popen([sys.executable, sys.argv[0], str(depth - 1)] + sys.argv[2:])
print(os.getpid(), flush=True)
time.sleep(300)
)";

// Where a child's standard output goes: a pipe the test reads, or a pipe of
// 4096 bytes that is full before the child starts and that nobody reads, so
// the child's first write blocks for ever.
enum class Output { read, unreadFullPipe };

// A child process whose standard output (and optionally error) the test
// reads with deadlines.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& arguments,
        Output output = Output::read)
      : readsOut_(output == Output::read) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    if (!readsOut_) {
      constexpr int kPipeSize = 4096;
      EXPECT_EQ(::fcntl(out[1], F_SETPIPE_SZ, kPipeSize), kPipeSize);
      const std::string filler(kPipeSize, '#');
      EXPECT_EQ(::write(out[1], filler.data(), filler.size()), kPipeSize);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // The next line of standard output, or nothing when none comes before the
  // deadline or the stream ends. Standard error is collected on the way.
  std::optional<std::string> line(Clock::time_point deadline) {
    for (;;) {
      const std::size_t nl = out.find('\n');
      if (nl != std::string::npos) {
        std::string text = out.substr(0, nl);
        out.erase(0, nl + 1);
        return text;
      }
      if (outClosed_ || !pump(deadline)) return std::nullopt;
    }
  }

  // Reads both streams until standard output ends or the deadline passes.
  void drain(Clock::time_point deadline) {
    while (!outClosed_ && pump(deadline)) {
    }
  }

  // Closes the reading end of standard output, as a reader that goes away.
  void closeOutput() {
    ::close(out_);
    out_ = -1;
    outClosed_ = true;
  }

  // Reads until standard error holds `text`; false when the deadline passes
  // or the stream ends first.
  bool waitForError(const std::string& text, Clock::time_point deadline) {
    while (err.find(text) == std::string::npos) {
      if (errClosed_ || !pump(deadline)) return false;
    }
    return true;
  }

  // Reads until the child has closed standard error, which it does only by
  // ending; false when the deadline passes first.
  bool waitForEnd(Clock::time_point deadline) {
    while (!errClosed_) {
      if (!pump(deadline)) return false;
    }
    return true;
  }

  // Waits for the exit; the status as `waitpid` gives it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

  std::string out;
  std::string err;

 private:
  // One round of reading; false when the deadline has passed.
  bool pump(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{outClosed_ || !readsOut_ ? -1 : out_, POLLIN, 0},
                     {errClosed_ ? -1 : err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) return true;
    char chunk[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? out : err).append(chunk, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? outClosed_ : errClosed_) = true;
      }
    }
    return true;
  }

  bool readsOut_ = true;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool outClosed_ = false;
  bool errClosed_ = false;
  bool reaped_ = false;
};

// Every pid a snapshot names: object keys that are pids, "pid" and
// "createdForPid" values, and the pgrep lists.
void collectPids(const json& value, const std::string& key, std::set<long>& pids) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (!k.empty() && k.find_first_not_of("0123456789") == std::string::npos) {
        pids.insert(std::stol(k));
      }
      collectPids(v, k, pids);
    }
  } else if (value.is_array()) {
    for (const json& v : value) collectPids(v, key, pids);
  } else if (value.is_number_integer() && (key == "pid" || key == "createdForPid")) {
    pids.insert(value.get<long>());
  }
}

std::set<long> namedPids(const json& snapshot) {
  std::set<long> pids;
  collectPids(snapshot, "", pids);
  for (const auto& [pattern, list] : snapshot["mac"]["pgrep"].items()) {
    for (const json& pid : list) pids.insert(pid.get<long>());
  }
  return pids;
}

std::vector<long> pgrepPids(const json& snapshot, const std::string& pattern) {
  std::vector<long> pids;
  const json& pgrep = snapshot["mac"]["pgrep"];
  if (pgrep.contains(pattern)) {
    for (const json& pid : pgrep[pattern]) pids.push_back(pid.get<long>());
  }
  return pids;
}

// A snapshot as printed, and when it came.
struct Printed {
  json snapshot;
  Clock::time_point at;
};

// Whether two snapshots carry the same evidence, as the helper compares them:
// all but the time, the probes' health, the machine's state and the default
// devices.
bool sameEvidence(json one, json two) {
  for (json* snapshot : {&one, &two}) {
    snapshot->erase("at");
    for (const char* key : {"probes", "system", "defaultDevices"}) (*snapshot)["mac"].erase(key);
  }
  return one == two;
}

TEST(SessionsProcessTest, PollsRealToolsExcludesAFamilyAndStopsOnSigterm) {
  const std::string script = ::testing::TempDir() + "ostrel_udp_holder.py";
  std::ofstream(script) << kHolder;

  // The excluded family: a parent, its child and its grandchild.
  Child family("/usr/bin/python3", {script, "2", kChromeNetwork});
  std::set<long> familyPids;
  const auto ready = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 3; ++i) {
    const auto line = family.line(ready);
    ASSERT_TRUE(line.has_value()) << "the family did not start";
    familyPids.insert(std::stol(*line));
  }
  ASSERT_TRUE(familyPids.count(family.pid()));
  // Two outsiders.
  Child chrome("/usr/bin/python3", {script, "0", kChromeNetwork});
  Child slack("/usr/bin/python3", {script, "0", kSlackNetwork});
  ASSERT_TRUE(chrome.line(ready).has_value());
  ASSERT_TRUE(slack.line(ready).has_value());

  Child helper(kHelper,
               {"sessions", "--interval", "250", "--exclude-pid", std::to_string(family.pid())});

  // Snapshots until two in a row carry the same evidence. Processes of
  // others on this machine with these words on their command lines come and
  // go, and each change is news the helper prints at once; only between
  // equal evidence must it hold the next print back for 5 s.
  std::vector<Printed> printed;
  const auto giveUp = Clock::now() + std::chrono::seconds(60);
  while (printed.size() < 2 ||
         !sameEvidence(printed[printed.size() - 2].snapshot, printed.back().snapshot)) {
    const auto line = helper.line(std::min(giveUp, Clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(line.has_value()) << printed.size() << " snapshots, no two in a row alike; "
                                  << helper.err;
    printed.push_back(Printed{json::parse(*line), Clock::now()});
  }

  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  helper.drain(Clock::now() + std::chrono::seconds(10));
  const int status = helper.wait();

  // The first round prints; the print after it with nothing changed waits
  // 5 s.
  EXPECT_EQ(printed.front().snapshot["mac"]["probes"]["totals"]["rounds"], 1);
  const Printed& before = printed[printed.size() - 2];
  const Printed& after = printed.back();
  EXPECT_GE(after.at - before.at, std::chrono::milliseconds(4500));
  EXPECT_GE(after.snapshot["at"].get<long>() - before.snapshot["at"].get<long>(), 4900);
  EXPECT_GE(after.snapshot["mac"]["probes"]["totals"]["rounds"].get<long>() -
                before.snapshot["mac"]["probes"]["totals"]["rounds"].get<long>(),
            4);

  for (const Printed& print : printed) {
    const json& snapshot = print.snapshot;
    const json& mac = snapshot["mac"];
    const std::string chromePid = std::to_string(chrome.pid());
    const std::string slackPid = std::to_string(slack.pid());
    const auto chromeMatches = pgrepPids(snapshot, kChromeNetwork);
    const auto slackMatches = pgrepPids(snapshot, kSlackNetwork);
    EXPECT_NE(std::find(chromeMatches.begin(), chromeMatches.end(), chrome.pid()),
              chromeMatches.end())
        << mac.dump();
    EXPECT_NE(std::find(slackMatches.begin(), slackMatches.end(), slack.pid()), slackMatches.end())
        << mac.dump();
    for (const std::string& pid : {chromePid, slackPid}) {
      ASSERT_TRUE(mac["udpByPid"].contains(pid)) << mac.dump();
      EXPECT_EQ(mac["udpByPid"][pid].size(), 1u);
      EXPECT_EQ(mac["udpByPid"][pid][0]["local"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
      ASSERT_TRUE(mac["processes"].contains(pid)) << mac.dump();
      EXPECT_EQ(mac["processes"][pid]["name"], "python3");
    }
    for (long pid : namedPids(snapshot)) EXPECT_EQ(familyPids.count(pid), 0u) << pid;
    EXPECT_EQ(mac["probes"]["pmset"], "spawnError");
    EXPECT_EQ(mac["probes"]["lsof"], "ok");
  }

  // SIGTERM: status 0 at once, nothing more on standard output.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(helper.out, "");
  EXPECT_NE(helper.err.find("# не удалось запустить /usr/bin/pmset: "), std::string::npos)
      << helper.err;
  for (long pid : familyPids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::remove(script.c_str());
}

// Names itself with a Cyrillic word of 16 bytes, which the kernel cuts to
// 15 in the middle of the last letter, prints its pid and waits to be
// killed. Its command line carries the words it is started with.
const char* kCutName = R"(import ctypes, os, signal, sys, time
libc = ctypes.CDLL(None)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() == 1:
    sys.exit(0)
libc.prctl(15, "Телеграм".encode())  # PR_SET_NAME
print(os.getpid(), flush=True)
time.sleep(30)
)";

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The first two snapshots of `helper`: the first at once, the second 5 s
// later at the latest (sooner when processes of others on this machine
// change the evidence). Deadlines are generous.
std::vector<json> twoSnapshots(Child& helper) {
  std::vector<json> snapshots;
  for (int i = 0; i < 2; ++i) {
    const auto line = helper.line(Clock::now() + std::chrono::seconds(30));
    if (!line) break;
    snapshots.push_back(json::parse(*line));
  }
  return snapshots;
}

TEST(SessionsProcessTest, AShortNameCutInTheMiddleOfALetterIsPrintedWithAReplacement) {
  const std::string script =
      ::testing::TempDir() + "ostrel_cut_name_" + std::to_string(::getpid()) + ".py";
  std::ofstream(script) << kCutName;
  const std::string& pattern = EvidenceSession::pgrepFragments().at(3);
  Child named("/usr/bin/python3", {script, pattern});
  const auto pidLine = named.line(Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(pidLine.has_value()) << named.err;
  const std::string pid = *pidLine;
  std::string comm;
  std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
  ASSERT_EQ(comm, "Телегра\xD0");

  Child helper(kHelper, {"sessions", "--interval", "250"});
  const auto snapshots = twoSnapshots(helper);
  ASSERT_EQ(snapshots.size(), 2u) << helper.err;
  for (const json& snapshot : snapshots) {
    const json& mac = snapshot["mac"];
    const auto matches = pgrepPids(snapshot, pattern);
    EXPECT_NE(std::find(matches.begin(), matches.end(), named.pid()), matches.end()) << mac.dump();
    ASSERT_TRUE(mac["processes"].contains(pid)) << mac.dump();
    EXPECT_EQ(mac["processes"][pid]["name"], "Телегра" + kReplacement);
  }
  EXPECT_EQ(helper.err.find("снимок не сериализуется"), std::string::npos) << helper.err;
  std::remove(script.c_str());
}

TEST(SessionsProcessTest, AHelperInstalledUnderADirectoryNotInUtf8StillPrints) {
  // Named after this test process, so that no other run shares it.
  const std::filesystem::path dir =
      ::testing::TempDir() + "ostrel-caf\xE9-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "ostrel-audio-helper-macos";
  std::filesystem::copy_file(kHelper, copy, std::filesystem::copy_options::overwrite_existing);

  Child helper(copy.string(), {"sessions", "--interval", "250"});
  const auto snapshots = twoSnapshots(helper);
  ASSERT_EQ(snapshots.size(), 2u) << helper.err;
  const std::string expected =
      "ostrel-caf" + kReplacement + "-" + std::to_string(::getpid()) + "/ostrel-audio-helper-macos";
  for (const json& snapshot : snapshots) {
    const json& paths = snapshot["mac"]["self"]["paths"];
    ASSERT_EQ(paths.size(), 1u) << snapshot.dump();
    const std::string path = paths[0].get<std::string>();
    EXPECT_EQ(path.substr(path.size() - std::min(path.size(), expected.size())), expected);
  }
  std::filesystem::remove_all(dir);
}

TEST(SessionsProcessTest, AReaderThatGoesAwayEndsTheCommandByTheInheritedSignalDisposition) {
  struct Case {
    const char* name;
    bool ignoreSigpipe;  // in the parent, and so in the helper
  };
  for (const Case c : {Case{"SIGPIPE at its default", false}, Case{"SIGPIPE ignored", true}}) {
    SCOPED_TRACE(c.name);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    if (c.ignoreSigpipe) ::sigaction(SIGPIPE, &ignore, &previous);
    Child helper(kHelper, {"sessions", "--interval", "250"});
    if (c.ignoreSigpipe) ::sigaction(SIGPIPE, &previous, nullptr);

    // The first snapshot comes at once; the next print, 5 s later, finds no
    // reader.
    ASSERT_TRUE(helper.line(Clock::now() + std::chrono::seconds(30)).has_value()) << helper.err;
    helper.closeOutput();
    ASSERT_TRUE(helper.waitForEnd(Clock::now() + std::chrono::seconds(30)))
        << "still running; " << helper.err;
    const int status = helper.wait();
    if (c.ignoreSigpipe) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_NE(helper.err.find("# stdout closed by the reader; stopping\n"), std::string::npos)
          << helper.err;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status << " " << helper.err;
      EXPECT_EQ(WTERMSIG(status), SIGPIPE);
      EXPECT_EQ(helper.err.find("stdout closed by the reader"), std::string::npos) << helper.err;
    }
  }
}

// A stop signal ends the command with status 0 even while its first snapshot
// is stuck in a write to a pipe nobody reads; with a reader that keeps up it
// ends between polls and every line on standard output is a whole snapshot.
TEST(SessionsProcessTest, StopSignalsEndTheCommandEvenWhileItsOutputIsBlocked) {
  struct Case {
    int signo;
    Output output;
  };
  const Case cases[] = {
      {SIGTERM, Output::unreadFullPipe},
      {SIGINT, Output::unreadFullPipe},
      {SIGHUP, Output::unreadFullPipe},
      {SIGTERM, Output::read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "signal " << c.signo
                 << (c.output == Output::read ? ", output read" : ", output unread"));
    Child helper(kHelper, {"sessions", "--interval", "250"}, c.output);
    // The first poll has begun, so the stop triggers are in place, once it
    // has tried to run pmset (missing on Linux).
    ASSERT_TRUE(helper.waitForError("# не удалось запустить /usr/bin/pmset: ",
                                    Clock::now() + std::chrono::seconds(10)))
        << helper.err;
    ASSERT_EQ(::kill(helper.pid(), c.signo), 0);
    ASSERT_TRUE(helper.waitForEnd(Clock::now() + std::chrono::seconds(10)))
        << "still running after the signal";
    const int status = helper.wait();

    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (c.output == Output::read) {
      helper.drain(Clock::now() + std::chrono::seconds(10));
      EXPECT_TRUE(helper.out.empty() || helper.out.back() == '\n');
      for (auto line = helper.line(Clock::now()); line; line = helper.line(Clock::now())) {
        EXPECT_TRUE(json::accept(*line)) << *line;
      }
    }
  }
}

}  // namespace
