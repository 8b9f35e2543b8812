#include "audio-helper/platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ToValidUtf8, ReplacesEachIllFormedSequenceWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"ASCII unchanged", "zoom.us", "zoom.us"},
      {"Cyrillic unchanged", "Телеграм", "Телеграм"},
      {"four-byte scalar unchanged", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"embedded zero byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a 15-byte short name cutting a letter in half", "Телеграм\xD0", "Телеграм" + r},
      {"a stray continuation byte", "a\x80z", "a" + r + "z"},
      {"a Latin-1 directory name", "/opt/caf\xE9/helper", "/opt/caf" + r + "/helper"},
      {"a cut three-byte sequence is one subpart", "\xE2\x80z", r + "z"},
      {"a cut four-byte sequence is one subpart", "\xF0\x9F\x98", r},
      {"an overlong form: every byte", "\xC0\xAF", r + r},
      {"a surrogate: every byte", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF: every byte", "\xF5\x80", r + r},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::toValidUtf8(c.bytes), c.text);
  }
  EXPECT_EQ(platform::toValidUtf8(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(platform::toValidUtf8(std::optional<std::string>("\xFF")), r);
}

}  // namespace
