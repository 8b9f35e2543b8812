#include "audio-helper/output/key_order.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

namespace json_text {
namespace {

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

// One key as the comparison sees it: case-folded code points, each in the
// place its UTF-16 form sorts (a supplementary character sorts by its
// surrogates, below U+E000).
std::u32string comparable(std::string_view key) {
  std::u32string out;
  out.reserve(key.size());
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(key.size());
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(key.data(), at, length, c);
    if (c < 0) c = 0xFFFD;  // never reached for keys the writer accepts
    const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (U_IS_SUPPLEMENTARY(folded)) {
      out.push_back(static_cast<char32_t>(U16_LEAD(folded)));
      out.push_back(static_cast<char32_t>(U16_TRAIL(folded)));
    } else {
      out.push_back(static_cast<char32_t>(folded));
    }
  }
  return out;
}

// The digit run that starts at `at`, without its leading zeros; `at` moves
// past the run.
std::u32string_view digitRun(std::u32string_view text, std::size_t& at) {
  while (at < text.size() && text[at] == '0') ++at;
  const std::size_t start = at;
  while (at < text.size() && isDigit(text[at])) ++at;
  return text.substr(start, at - start);
}

// Negative, zero or positive as `a` sorts before, with or after `b`, numbers
// by value and everything else by folded code unit.
int compareFolded(std::u32string_view a, std::u32string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      const std::u32string_view x = digitRun(a, i);
      const std::u32string_view y = digitRun(b, j);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  const bool aLeft = i < a.size();
  const bool bLeft = j < b.size();
  return static_cast<int>(aLeft) - static_cast<int>(bLeft);
}

}  // namespace

bool keyBefore(std::string_view a, std::string_view b) {
  const int order = compareFolded(comparable(a), comparable(b));
  return order != 0 ? order < 0 : a < b;
}

}  // namespace json_text
