#include "audio-helper/platform/linux/proc_process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <utility>

extern char** environ;

namespace {

using platform::linux_os::ProcProcessTable;

TEST(ProcProcessTable, ReadsTheRecordsOfALiveProcess) {
  ProcProcessTable table;
  EXPECT_EQ(table.parentPid(getpid()), getppid());
  EXPECT_EQ(table.executablePath(getpid()),
            std::filesystem::read_symlink("/proc/self/exe").string());
  // The kernel's short name is the executable's name cut to 15 bytes.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(table.shortName(getpid()), exe.substr(0, 15));
}

// A process the test starts and kills; the kernel's records of it are read
// while it waits.
class Waiting {
 public:
  // A fork that has named itself `name` (the kernel keeps at most 15 bytes).
  static Waiting named(const char* name) {
    int named[2];
    EXPECT_EQ(::pipe(named), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, name);
      if (::write(named[1], "x", 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    char done = 0;
    EXPECT_EQ(::read(named[0], &done, 1), 1);
    ::close(named[0]);
    ::close(named[1]);
    return Waiting(pid);
  }
  // `program` started with one argument.
  static Waiting running(const std::string& program, const char* argument) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return Waiting(pid);
  }
  Waiting(Waiting&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ~Waiting() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  explicit Waiting(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

TEST(ProcProcessTable, NamesAndPathsThatAreNotUtf8ArriveWithReplacementCharacters) {
  ProcProcessTable table;
  const std::string r = "\xEF\xBF\xBD";

  // "Телеграм" is 16 bytes: the kernel cuts its last letter in half.
  const Waiting cut = Waiting::named("Телеграм");
  EXPECT_EQ(table.shortName(cut.pid()), "Телегра" + r);

  // A program installed under a directory whose name is Latin-1.
  // Named after this test process, so that no other run shares it.
  const std::string suffix = "-" + std::to_string(::getpid());
  const std::filesystem::path dir = ::testing::TempDir() + "ostrel-caf\xE9" + suffix;
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "sleep";
  std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
  const Waiting installed = Waiting::running(copy.string(), "30");
  const std::string wanted = std::filesystem::canonical(::testing::TempDir()).string() +
                             "/ostrel-caf" + r + suffix + "/sleep";
  EXPECT_EQ(table.executablePath(installed.pid()), wanted);
  std::filesystem::remove_all(dir);
}

TEST(ProcProcessTable, AnswersNothingForProcessesThatDoNotExist) {
  ProcProcessTable table;
  for (pid_t pid : {pid_t{0}, pid_t{-1}, pid_t{INT_MAX}}) {
    EXPECT_EQ(table.parentPid(pid), std::nullopt) << pid;
    EXPECT_EQ(table.shortName(pid), std::nullopt) << pid;
    EXPECT_EQ(table.executablePath(pid), std::nullopt) << pid;
  }
}

}  // namespace
