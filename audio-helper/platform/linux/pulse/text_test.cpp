/*
 * Checks that server text is repaired into UTF-8, from plain C strings and from property-list
 * values stored with and without embedded zeros.
 */
#include "audio-helper/platform/linux/pulse/text.h"

#include <gtest/gtest.h>

namespace platform::linux_os::pulse {
namespace {

TEST(PulseText, BadBytesBecomeReplacementCharacters) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", "Speaker", "Speaker"},
      {"cyrillic stays", "Микрофон", "Микрофон"},
      {"a lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"a truncated sequence at the end", "ab\xD0", "ab\xEF\xBF\xBD"},
      {"latin-1 text", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"a cut three-byte sequence is one character", "\xE2\x82z", "\xEF\xBF\xBDz"},
  };
  // Each case's label is printed on failure, so a broken repair names its input.
  for (const Case& c : cases) EXPECT_EQ(validText(c.in.c_str()), c.out) << c.label;
  EXPECT_EQ(validText(static_cast<const char*>(nullptr)), "");
}

TEST(PulseText, PropertiesAreReadWithoutTheirTerminatorAndCleaned) {
  pa_proplist* p = pa_proplist_new();
  pa_proplist_sets(p, "device.bus", "usb");
  const char raw[] = "Mic \xFF";
  // Storing with sizeof keeps the terminating zero, which property must strip before repairing the
  // trailing byte.
  pa_proplist_set(p, "device.description", raw, sizeof raw);
  // The helper's one repair: an embedded NUL is a character like any other.
  const char withNul[] = "a\0b\xE2\x82";
  pa_proplist_set(p, "device.product.name", withNul, sizeof withNul);
  EXPECT_EQ(property(p, "device.bus"), "usb");
  EXPECT_EQ(property(p, "device.description"), "Mic \xEF\xBF\xBD");
  // Six bytes, the embedded zero and the cut three-byte sequence at the end become one replacement
  // character.
  EXPECT_EQ(property(p, "device.product.name"), std::string("a\0b\xEF\xBF\xBD", 6));
  // A key never set gives no value, not empty text.
  EXPECT_EQ(property(p, "device.api"), std::nullopt);
  pa_proplist_free(p);
}

}  // namespace
}  // namespace platform::linux_os::pulse
