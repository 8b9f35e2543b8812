/*
 * Reads a process's parent pid, short name and executable path from files under /proc/PID. Each
 * method returns nullopt for a pid of 0 or below, or when the file cannot be read or parsed. Text
 * goes through toValidUtf8, so bytes that are not valid UTF-8 come out as replacement characters.
 */
#include "audio-helper/platform/linux/proc_process_table.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

#include "audio-helper/platform/text.h"

namespace platform::linux_os {
namespace {

std::string procPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

std::optional<pid_t> ProcProcessTable::parentPid(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status(procPath(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test; every other line of the file is skipped.
    if (line.rfind("PPid:", 0) != 0) continue;
    // Skips spaces and tabs after the five-character key; "PPid:\t1234" parses as 1234.
    std::size_t at = line.find_first_not_of(" \t", 5);
    if (at == std::string::npos) return std::nullopt;
    pid_t parent = 0;
    // from_chars stops at the first non-digit, so any text after the number is ignored.
    auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), parent);
    if (error != std::errc()) return std::nullopt;
    (void)end;
    return parent;
  }
  return std::nullopt;
}

std::optional<std::string> ProcProcessTable::shortName(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream comm(procPath(pid, "comm"));
  std::string name;
  // getline drops the line feed. An empty or unreadable file gives nullopt.
  if (!std::getline(comm, name)) return std::nullopt;
  return toValidUtf8(name);
}

std::optional<std::string> ProcProcessTable::executablePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string link = procPath(pid, "exe");
  char buffer[4096];
  // readlink does not add a terminator. The explicit length n is used, and a target longer than
  // 4095 bytes is cut to that length.
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return toValidUtf8(std::string_view(buffer, static_cast<std::size_t>(n)));
}

}  // namespace platform::linux_os
