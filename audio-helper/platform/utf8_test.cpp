#include "audio-helper/platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Lowercased, UsesTheFullUnicodeCaseMappings) {
  struct Case {
    const char* name;
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"ASCII path", "/Applications/Zoom.us.app/Contents/MacOS/Zoom.us",
       "/applications/zoom.us.app/contents/macos/zoom.us"},
      {"Cyrillic", "/Программы/ТЕЛЕГРАМ", "/программы/телеграм"},
      {"capital I with dot: i and a combining dot", "İSTANBUL.app", "i\u0307stanbul.app"},
      {"final sigma stays final", "ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
      {"capital sharp s", "STRAẞE", "straße"},
      {"title-case digraph", "ǅ", "ǆ"},
      {"longer in lower case", "ȺȺȺȺȺȺȺȺȺȺ", "ⱥⱥⱥⱥⱥⱥⱥⱥⱥⱥ"},
      {"bytes that are not UTF-8 stay as they are", "AB\xFF\xC3(CD", "ab\xFF\xC3(cd"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::lowercased(c.text), c.lower);
  }
}

}  // namespace
