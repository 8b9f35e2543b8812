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
  };
  for (const Case& c : cases) EXPECT_EQ(validText(c.in), c.out) << c.label;
  EXPECT_EQ(validText(static_cast<const char*>(nullptr)), "");
}

TEST(PulseText, PropertiesAreReadWithoutTheirTerminatorAndCleaned) {
  pa_proplist* p = pa_proplist_new();
  pa_proplist_sets(p, "device.bus", "usb");
  const char raw[] = "Mic \xFF";
  pa_proplist_set(p, "device.description", raw, sizeof raw);
  EXPECT_EQ(property(p, "device.bus"), "usb");
  EXPECT_EQ(property(p, "device.description"), "Mic \xEF\xBF\xBD");
  EXPECT_EQ(property(p, "device.api"), std::nullopt);
  pa_proplist_free(p);
}

}  // namespace
}  // namespace platform::linux_os::pulse
