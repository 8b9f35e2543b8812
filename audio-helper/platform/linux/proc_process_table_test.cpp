#include "audio-helper/platform/linux/proc_process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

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

TEST(ProcProcessTable, AnswersNothingForProcessesThatDoNotExist) {
  ProcProcessTable table;
  for (pid_t pid : {pid_t{0}, pid_t{-1}, pid_t{INT_MAX}}) {
    EXPECT_EQ(table.parentPid(pid), std::nullopt) << pid;
    EXPECT_EQ(table.shortName(pid), std::nullopt) << pid;
    EXPECT_EQ(table.executablePath(pid), std::nullopt) << pid;
  }
}

}  // namespace
