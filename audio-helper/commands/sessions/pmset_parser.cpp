/*
 * Parses the text of a pmset assertion listing, line by line, into Assertion records. Header lines
 * are tried against two PCRE2 patterns, the one with a trailing "named:" part first; both are
 * compiled once into a function-local static and shared. A matched header closes the current
 * record and opens a new one. Later "Created for PID:" and "Resources:" lines fill that record
 * until the next header, and lines before the first header are dropped.
 */
#include "audio-helper/commands/sessions/pmset_parser.h"

// pcre2.h needs the code unit width defined before it is included; 8 selects the byte API that
// takes string_view data directly.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio-helper/commands/sessions/text_number.h"
#include "audio-helper/platform/utf8.h"

namespace PmsetParser {
namespace {

// The header patterns. They are read with Unicode classes in UTF mode, and
// every line terminator the platform knows ends a line for "." and "$"; the
// white-space class also takes U+0085, as the platform's does.
#define WS "[\\s\\x{85}]"
#define NWS "[^\\s\\x{85}]"
// Groups: 1 the pid, 2 the text in parentheses (possibly empty), 3 the hex token, 4 the second
// word after the token (the first is skipped), 5 everything after "named:".
constexpr const char* kWithName = "pid" WS "+(\\d+)\\(([^)]*)\\):" WS "*\\[(0x[0-9A-Fa-f]+)\\]" WS
                                  "+" NWS "+" WS "+(" NWS "+)" WS "+named:" WS "*(.*)$";
// No end anchor and no group 5, so a header whose name part is missing or malformed still matches.
constexpr const char* kWithoutName =
    "pid" WS "+(\\d+)\\(([^)]*)\\):" WS "*\\[(0x[0-9A-Fa-f]+)\\]" WS "+" NWS "+" WS "+(" NWS "+)";
#undef WS
#undef NWS

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// Nothing when the pattern does not compile; it then never matches.
Code compile(const char* pattern) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) return nullptr;
  // Any line break ends "." and "$", so the '\r' of a CRLF line stays out of group 5.
  pcre2_set_newline(context, PCRE2_NEWLINE_ANY);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // A compile error leaves code null; the error code and offset are never read.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, context);
  pcre2_compile_context_free(context);
  return Code(code);
}

struct Patterns {
  Code withName = compile(kWithName);
  Code withoutName = compile(kWithoutName);
};

const Patterns& patterns() {
  static const Patterns shared;
  return shared;
}

// The groups of the first match of `code` in `line`; a group that took no
// part in the match is empty.
std::optional<std::array<std::string_view, 6>> search(const pcre2_code* code,
                                                      std::string_view line) {
  if (code == nullptr) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) return std::nullopt;
  // UTF checking stays on, so a line that is not valid UTF-8 gets a negative code and counts as no
  // match.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                             data, nullptr);
  std::optional<std::array<std::string_view, 6>> groups;
  // rc is one more than the highest group that was set, so any group above it stays empty.
  if (rc > 0) {
    groups.emplace();
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    for (int i = 0; i < rc && i < 6; ++i) {
      const PCRE2_SIZE begin = ovector[2 * i];
      const PCRE2_SIZE end = ovector[2 * i + 1];
      if (begin == PCRE2_UNSET || end < begin) continue;
      (*groups)[i] = line.substr(begin, end - begin);
    }
  }
  // The views point into line, not into the match data, so they outlive this free.
  pcre2_match_data_free(data);
  return groups;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Precondition: marker occurs in text; every caller checks with contains first.
std::string_view after(std::string_view text, std::string_view marker) {
  return text.substr(text.find(marker) + marker.size());
}

std::string_view trimSet(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

// White space and line breaks: the space separators plus U+0009 to U+000D,
// U+0085, U+2028 and U+2029.
bool isSpaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string unquote(std::string_view text) {
  // Leading white space.
  while (!text.empty()) {
    const auto c = utf8::decodeAt(text, 0);
    if (!c || !isSpaceOrNewline(c->value)) break;
    text.remove_prefix(c->length);
  }
  // Trailing white space: step back to the start of the last scalar.
  while (!text.empty()) {
    // Steps back over at most three continuation bytes. Example: a trailing U+00A0 is C2 A0; start
    // moves back to C2, the decode has length 2 and ends at the text end, so both bytes go.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4) {
      --start;
    }
    const auto c = utf8::decodeAt(text, start);
    if (!c || start + c->length != text.size() || !isSpaceOrNewline(c->value)) break;
    text.remove_suffix(c->length);
  }
  // Quotes are dropped after trimming and independently, so spaces inside them survive and an
  // unmatched quote is dropped too.
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

std::vector<Assertion> parse(std::string_view text) {
  std::vector<Assertion> result;
  std::optional<Assertion> current;
  const Patterns& compiled = patterns();

  // pos <= size lets a last line without '\n' through; text that ends in '\n' yields one more
  // empty line, which matches nothing.
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    if (contains(line, "pid ") && contains(line, "[") && contains(line, "]")) {
      std::optional<Assertion> header;
      if (auto g = search(compiled.withName.get(), line)) {
        // If parseInt32 yields nothing, the pid is 0 and the header is still kept.
        header = Assertion{std::string((*g)[3]), parseInt32((*g)[1]).value_or(0),
                           std::string((*g)[2]), std::string((*g)[4]),
                           unquote((*g)[5]),     std::nullopt,
                           std::nullopt};
      } else if (auto h = search(compiled.withoutName.get(), line)) {
        header = Assertion{std::string((*h)[3]), parseInt32((*h)[1]).value_or(0),
                           std::string((*h)[2]), std::string((*h)[4]),
                           std::string(),        std::nullopt,
                           std::nullopt};
      }
      if (header) {
        if (current) result.push_back(std::move(*current));
        current = std::move(header);
        // A line that only looks like a header falls through to the continuation checks below.
        continue;
      }
    }

    if (!current) continue;
    if (contains(line, "Created for PID:")) {
      // Example: "Created for PID: 512." trims to 512. Text that does not parse leaves the field
      // as it was, and a later such line overwrites an earlier one.
      if (auto pid = parseInt32(trimSet(after(line, "Created for PID:"), " .\t\r"))) {
        current->createdForPid = *pid;
      }
    } else if (contains(line, "Resources:")) {
      std::vector<std::string> words;
      std::string_view rest = after(line, "Resources:");
      while (!rest.empty()) {
        // Example: " audio-out, audio-in." splits on space, tab and comma into "", audio-out, ""
        // and audio-in.; the dots are stripped and the empty words dropped, leaving audio-out and
        // audio-in.
        const std::size_t cut = rest.find_first_of(" \t,");
        const std::string_view word = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        const std::string_view trimmed = trimSet(word, ".\r");
        if (!trimmed.empty()) words.emplace_back(trimmed);
      }
      // Replaces the list of any earlier Resources line; a line with no words sets an empty list.
      current->resources = std::move(words);
    }
  }
  if (current) result.push_back(std::move(*current));
  return result;
}

}  // namespace PmsetParser
