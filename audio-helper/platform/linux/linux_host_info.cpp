/*
 * Reads swap figures from /proc/meminfo: swapUsage loads the whole file into a string, and
 * swapUsageFromMeminfo scans it line by line for the two kB values.
 */
#include "audio-helper/platform/linux/linux_host_info.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::linux_os {
namespace {

// The value in kB of the line "<key>: <n> kB".
std::optional<std::uint64_t> kilobytes(std::string_view meminfo, std::string_view key) {
  std::size_t at = 0;
  while (at < meminfo.size()) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    // A line matches only as the exact key followed by ':', so "SwapTotalish:" is skipped; the
    // size check also keeps line[key.size()] in range.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    line.remove_prefix(key.size() + 1);
    const std::size_t digits = line.find_first_not_of(' ');
    // The first matching line decides: a missing or non-numeric value gives nothing rather than a
    // search for a later line, and from_chars stops at the space before kB.
    if (digits == std::string_view::npos) return std::nullopt;
    line.remove_prefix(digits);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || ptr == line.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SwapUsage> LinuxHostInfo::swapUsageFromMeminfo(std::string_view meminfo) {
  const auto total = kilobytes(meminfo, "SwapTotal");
  const auto free = kilobytes(meminfo, "SwapFree");
  if (!total || !free) return std::nullopt;
  SwapUsage usage;
  usage.totalBytes = *total * 1024;
  usage.availableBytes = *free * 1024;
  // Used is total minus free, clamped to zero when free exceeds total: 2097148 − 1048572 kB gives
  // 1048576 kB.
  usage.usedBytes = *total >= *free ? (*total - *free) * 1024 : 0;
  usage.pageSize = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
  return usage;
}

std::optional<SwapUsage> LinuxHostInfo::swapUsage() {
  std::ifstream file("/proc/meminfo");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return swapUsageFromMeminfo(text.str());
}

}  // namespace platform::linux_os
