#include "audio-helper/cli/options.h"

#include <locale.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace cli {

namespace {

// Decimal text with an optional leading sign and nothing else, fitting T.
template <class T>
std::optional<T> readInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude with its sign so that the type's minimum still fits.
  std::string signedText = negative ? "-" : "";
  signedText.append(text);
  T result{};
  const auto [end, error] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), result);
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return result;
}

// A floating-point number as strtod reads it in the C locale, the whole word
// and nothing else.
std::optional<double> readDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double result = strtod_l(text.c_str(), &end, cLocale);
  // A word with a NUL inside stops early and is rejected here as well.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return result;
}

// The length of the whitespace character (tab or a Unicode space separator)
// that `text` starts with, or 0.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || b0 == '\t') return 1;
  if (text.size() >= 2 && b0 == 0xC2 && static_cast<unsigned char>(text[1]) == 0xA0) return 2;
  if (text.size() >= 3) {
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) |
                             ((static_cast<unsigned char>(text[1]) & 0x3Fu) << 6) |
                             (static_cast<unsigned char>(text[2]) & 0x3Fu);
    const bool wellFormed = (b0 & 0xF0u) == 0xE0u &&
                            (static_cast<unsigned char>(text[1]) & 0xC0u) == 0x80u &&
                            (static_cast<unsigned char>(text[2]) & 0xC0u) == 0x80u;
    if (wellFormed && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// The length of the whitespace character that `text` ends with, or 0.
std::size_t trailingSpaceLength(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (leadingSpaceLength(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

std::optional<std::string> value(const Words& words, std::string_view name) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == name) {
      if (i + 1 < words.size()) return words[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string> repeated(const Words& words, std::string_view name) {
  std::vector<std::string> values;
  std::size_t i = 0;
  while (i < words.size()) {
    if (words[i] == name && i + 1 < words.size()) {
      values.push_back(words[i + 1]);
      i += 2;
    } else {
      i += 1;
    }
  }
  return values;
}

bool flag(const Words& words, std::string_view name) {
  for (const auto& word : words) {
    if (word == name) return true;
  }
  return false;
}

std::optional<std::int64_t> integerOption(const Words& words, std::string_view name) {
  auto text = value(words, name);
  return text ? readInteger<std::int64_t>(*text) : std::nullopt;
}

std::optional<std::int32_t> int32Option(const Words& words, std::string_view name) {
  auto text = value(words, name);
  return text ? readInteger<std::int32_t>(*text) : std::nullopt;
}

std::optional<double> doubleOption(const Words& words, std::string_view name) {
  auto text = value(words, name);
  return text ? readDouble(*text) : std::nullopt;
}

std::set<pid_t> excludedProcesses(const Words& words) {
  std::set<pid_t> pids{getpid()};
  for (const auto& text : repeated(words, "--exclude-pid")) {
    if (auto pid = readInteger<std::int32_t>(text)) pids.insert(static_cast<pid_t>(*pid));
  }
  return pids;
}

std::string_view trimmed(std::string_view text) {
  while (std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

}  // namespace cli
