/*
 * Collects the raw observations of one poll from system tools and platform registries. pmset, lsof
 * and pgrep run through the shell runner with the shared timeout. Their text output becomes
 * results that also carry the run's outcome. The other probes query the platform's workspace,
 * process table and window server directly, and report a missing answer as an absent value or an
 * empty list. pgrep output is split into lines, and each line is trimmed of Unicode horizontal
 * space before the strict integer parse.
 */
#include "audio-helper/commands/sessions/system_probe.h"

#include <variant>

#include "audio-helper/commands/sessions/lsof_parser.h"
#include "audio-helper/commands/sessions/shell.h"
#include "audio-helper/commands/sessions/text_number.h"
#include "audio-helper/platform/process_table.h"
#include "audio-helper/platform/utf8.h"
#include "audio-helper/platform/window_server.h"
#include "audio-helper/platform/workspace.h"

namespace SystemProbe {
namespace {

// Tab and the space separators.
bool isHorizontalSpace(char32_t c) {
  // Covers ASCII tab and space plus the Unicode space separators. CR and LF are not included, so
  // line breaks stay for the caller's line splitting.
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims whole code points from both ends. It stops at the first character that does not decode or
// is not horizontal space.
std::string_view trimHorizontalSpace(std::string_view text) {
  while (!text.empty()) {
    const auto c = utf8::decodeAt(text, 0);
    if (!c || !isHorizontalSpace(c->value)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    // To find the last code point, this steps back over up to three continuation bytes (10xxxxxx),
    // the longest UTF-8 tail. Example: a text ending in the three bytes of U+3000 steps back
    // twice, decodes a length of 3 at the lead byte and removes all three.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto c = utf8::decodeAt(text, start);
    // A decode that does not end exactly at the end of the text (a malformed tail) stops the
    // trimming rather than cutting inside a sequence.
    if (!c || start + c->length != text.size() || !isHorizontalSpace(c->value)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

// Turns an empty string into absent, so the fallbacks in identity move on to the next source and
// processPath never returns "".
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

ShellResult pmsetAssertionsResult(DiagnosticChannel& diag) {
  return Shell::run(kPmsetPath, {"-g", "assertions"}, probeTimeout, diag);
}

UdpSocketsResult udpSockets(const std::vector<std::int32_t>& pids, DiagnosticChannel& diag) {
  // With no pids, lsof never runs; the absent outcome is how callers can tell.
  if (pids.empty()) return UdpSocketsResult{};
  std::string list;
  // Joins the pids with commas, e.g. {12, 345} gives "12,345", so one lsof run covers every
  // process.
  for (std::int32_t pid : pids) {
    if (!list.empty()) list += ',';
    list += std::to_string(pid);
  }
  // -a requires both the -p and -iUDP conditions to match; -F pntP asks for the field output
  // LsofParser reads; -nP skips host and port name lookups.
  const ShellResult r =
      Shell::run(kLsofPath, {"-nP", "-a", "-p", list, "-iUDP", "-F", "pntP"}, probeTimeout, diag);
  // The output is parsed whatever the outcome, so a timed-out run still yields the sockets it
  // printed.
  return UdpSocketsResult{LsofParser::parse(r.output), r.outcome};
}

PidsResult pids(const std::string& matching, DiagnosticChannel& diag) {
  // pgrep -f matches against the full command line, not only the process name.
  const ShellResult r = Shell::run(kPgrepPath, {"-f", matching}, probeTimeout, diag);
  PidsResult result;
  result.outcome = r.outcome;
  const std::string_view text = r.output;
  std::size_t at = 0;
  // Splits on CR or LF. "123\r\n456\n" gives "123", "" and "456"; the empty piece is skipped. A
  // line that fails the parse is dropped while the outcome stays the runner's.
  while (at < text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(at, end - at);
    // When no break is left, end equals size, so at passes the end and the loop stops.
    at = end + 1;
    if (piece.empty()) continue;
    if (const auto pid = parseInt32(trimHorizontalSpace(piece))) result.pids.push_back(*pid);
  }
  return result;
}

// The name and path come from the workspace first and the process table second. The bundle id
// comes only from the workspace. The result is absent only when all three are empty.
std::optional<ProcessIdentity> identity(std::int32_t pid) {
  const auto app = platform::workspace().runningApplication(pid);
  ProcessIdentity identity;
  // A present but empty localized name is used as is, and then the process table is not asked.
  if (app && app->localizedName) {
    identity.name = *app->localizedName;
  } else if (auto name = nonEmpty(platform::processTable().shortName(pid))) {
    identity.name = *name;
  }
  if (app && app->bundleIdentifier) identity.bundleId = *app->bundleIdentifier;
  std::string path;
  if (app && app->executablePath) {
    path = *app->executablePath;
  } else if (auto exe = nonEmpty(platform::processTable().executablePath(pid))) {
    path = *exe;
  }
  if (identity.name.empty() && identity.bundleId.empty() && path.empty()) return std::nullopt;
  // The path is stored lowercased; processPath keeps the original case.
  identity.path = utf8::lowercased(path);
  return identity;
}

std::optional<std::string> processPath(std::int32_t pid) {
  return nonEmpty(platform::processTable().executablePath(pid));
}

std::optional<RunningApp> frontmost() {
  const auto app = platform::workspace().frontmostApplication();
  if (!app) return std::nullopt;
  // A missing bundle id or name becomes an empty string.
  return RunningApp{app->pid, app->bundleIdentifier.value_or(""), app->localizedName.value_or("")};
}

std::vector<WindowInfo> windows() {
  const auto list = platform::windowServer().copyWindowInfo(
      platform::kWindowListOnScreenExcludingDesktop, platform::kNullWindowID);
  if (!list) return {};
  for (const auto& entry : *list) {
    // One entry that is not a dictionary rejects the whole list.
    if (!entry) return {};  // not a list of dictionaries
  }
  std::vector<WindowInfo> windows;
  for (const auto& entry : *list) {
    const platform::WindowDescription& description = *entry;
    // A missing key or a value that is not a string both read as empty text.
    const auto text = [&](const char* key) -> std::string {
      const auto it = description.find(key);
      if (it == description.end()) return {};
      const auto* value = std::get_if<std::string>(&it->second);
      return value ? *value : std::string();
    };
    WindowInfo window;
    window.ownerName = text(platform::kCGWindowOwnerName);
    // Windows without an owner name are skipped; the rest keep the server's order.
    if (window.ownerName.empty()) continue;
    window.title = text(platform::kCGWindowName);
    const auto pid = description.find(platform::kCGWindowOwnerPID);
    if (pid != description.end()) {
      if (const auto* number = std::get_if<platform::WindowNumber>(&pid->second)) {
        // A 64-bit number is narrowed to 32 bits; any other number kind leaves the pid at its
        // default.
        if (const auto* i32 = std::get_if<std::int32_t>(&number->value)) {
          window.pid = *i32;
        } else if (const auto* i64 = std::get_if<std::int64_t>(&number->value)) {
          // A machine integer, taken as a 32-bit pid.
          window.pid = static_cast<std::int32_t>(*i64);
        }
      }
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

}  // namespace SystemProbe
