/*
 * Checks the integer reader, the pmset listing parser and the lsof parser against tables of inputs
 * and expected records, and each case prints its input when it fails. The pmset cases cover header
 * fields, continuation lines, text before the first header and the trimming of names. The lsof
 * cases cover ordering, protocol filtering and missing file lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio-helper/commands/sessions/lsof_parser.h"
#include "audio-helper/commands/sessions/pmset_parser.h"
#include "audio-helper/commands/sessions/text_number.h"

namespace {

using Resources = std::optional<std::vector<std::string>>;

TEST(TextNumber, AcceptsOnlySignedAsciiDigitsInRange) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  // Both ends of the int32 range pass and one past each end fails. One sign is accepted but not
  // two, and any surrounding space or non-ASCII digit rejects the whole text. The minimum is
  // written as -2147483647 - 1 because the literal 2147483648 is not an int.
  const Case cases[] = {
      {"0", 0},
      {"4711", 4711},
      {"+12", 12},
      {"-12", -12},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Case& c : cases) EXPECT_EQ(parseInt32(c.text), c.value) << '"' << c.text << '"';
}

TEST(PmsetParser, FoldsContinuationLinesIntoTheirHeader) {
  const std::string text =
      "Listed by owning process:\n"
      "   pid 318(coreaudiod): [0x00000000000A1] 00:05:12 PreventUserIdleSystemSleep named: "
      "\"com.apple.audio.context123.preventuseridlesleep\"  \n"
      "\tCreated for PID: 4711.\n"
      "\tResources: audio-out BuiltInSpeakerDevice\n"
      "   pid 4711(zoom.us): [0xA2] 00:01:02 PreventUserIdleDisplaySleep\n";
  // The spaces after the first quoted name and the period after the PID do not reach the record.
  // The second header has no "named:", so it gets an empty name and no continuation fields.
  const std::vector<Assertion> expected = {
      {"0x00000000000A1", 318, "coreaudiod", "PreventUserIdleSystemSleep",
       "com.apple.audio.context123.preventuseridlesleep", 4711,
       std::vector<std::string>{"audio-out", "BuiltInSpeakerDevice"}},
      {"0xA2", 4711, "zoom.us", "PreventUserIdleDisplaySleep", "", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(PmsetParser::parse(text), expected);
}

TEST(PmsetParser, HeaderFields) {
  struct Case {
    const char* line;
    Assertion expected;
  };
  // An overlong pid becomes 0 instead of dropping the assertion. Only one quote is stripped from
  // each end of the name, so inner quotes and an inner trailing space survive, and the token keeps
  // its mixed case.
  const Case cases[] = {
      {"pid 1(a): [0x1] 00:00:01 T named: \"\"", {"0x1", 1, "a", "T", "", {}, {}}},
      {"pid 1(a): [0x1] 00:00:01 T named: \"say \"hi\" \" \t",
       {"0x1", 1, "a", "T", "say \"hi\" ", {}, {}}},
      {"pid 1(a): [0x1] 00:00:01 T named:plain", {"0x1", 1, "a", "T", "plain", {}, {}}},
      {"pid 77(Google Chrome Helper): [0xdeadBEEF] 00:00:01 PreventUserIdleSystemSleep named: x",
       {"0xdeadBEEF", 77, "Google Chrome Helper", "PreventUserIdleSystemSleep", "x", {}, {}}},
      {"pid 99999999999(big): [0x1] 1 T", {"0x1", 0, "big", "T", "", {}, {}}},
      // Unicode digits are digits to the pattern but no number to the parser.
      {"pid \xD9\xA3(x): [0x1] 1 T", {"0x1", 0, "x", "T", "", {}, {}}},
      // A carriage return ends the line for the name.
      {"pid 1(a): [0x1] 1 T named: \"n\"\r", {"0x1", 1, "a", "T", "n", {}, {}}},
      // No-break space and NEL are white space to the patterns.
      {"pid \xC2\xA0"
       "5(a):\xC2\x85[0x1]\xE2\x80\x83"
       "1 T",
       {"0x1", 5, "a", "T", "", {}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PmsetParser::parse(c.line), std::vector<Assertion>{c.expected}) << c.line;
  }
}

TEST(PmsetParser, ContinuationLines) {
  struct Case {
    std::vector<std::string> continuation;
    std::optional<std::int32_t> createdForPid;
    Resources resources;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {{"\tCreated for PID: 0."}, 0, {}},
      {{"\tCreated for PID: abc"}, {}, {}},
      {{"\tCreated for PID: 12", "\tCreated for PID: x", "Created for PID: 13\r"}, 13, {}},
      {{"Created for PID: 12 Resources: audio-in"}, {}, {}},
      {{"\tResources: audio-in, audio-out."}, {}, V{"audio-in", "audio-out"}},
      {{"\tResources:"}, {}, V{}},
      {{"\tResources: . ,\r"}, {}, V{}},
      {{"\tResources: a b", "\tResources: c"}, {}, V{"c"}},
      {{"\tResources:\t.x.\t..y\r\r"}, {}, V{"x", "y"}},
      {{"something else", ""}, {}, {}},
      // Looks like a header but matches neither pattern: a continuation.
      {{"pid x [y] Resources: z"}, {}, V{"z"}},
  };
  for (const Case& c : cases) {
    std::string text = "pid 1(a): [0x1] 1 T\n";
    for (const std::string& line : c.continuation) text += line + "\n";
    const auto parsed = PmsetParser::parse(text);
    ASSERT_EQ(parsed.size(), 1u) << text;
    EXPECT_EQ(parsed[0].createdForPid, c.createdForPid) << text;
    EXPECT_EQ(parsed[0].resources, c.resources) << text;
  }
}

TEST(PmsetParser, IgnoresLinesBeforeTheFirstHeaderAndEmptyText) {
  EXPECT_TRUE(PmsetParser::parse("").empty());
  EXPECT_TRUE(PmsetParser::parse("\tCreated for PID: 3\n\tResources: audio-in x\n").empty());
  // A header needs a time and a type after the token.
  EXPECT_TRUE(PmsetParser::parse("pid 1(a): [0x1]\n").empty());
  // Invalid UTF-8 never matches a header.
  EXPECT_TRUE(PmsetParser::parse("pid 1(\xFF): [0x1] 1 T\n").empty());
}

// Unicode white space such as em space, ideographic space, NEL and line separator is trimmed
// before one quote goes from each end. A trailing invalid byte is kept while the space after it is
// removed.
TEST(PmsetParser, UnquoteTrimsUnicodeSpaceThenOneQuoteEachSide) {
  EXPECT_EQ(PmsetParser::unquote("  \"\"x\"\" \n"), "\"x\"");
  EXPECT_EQ(PmsetParser::unquote("\xE2\x80\x83\"a b\"\xE3\x80\x80"), "a b");
  EXPECT_EQ(PmsetParser::unquote("\""), "");
  EXPECT_EQ(PmsetParser::unquote("\xC2\x85x\xE2\x80\xA8"), "x");
  EXPECT_EQ(PmsetParser::unquote("x\xFF "), "x\xFF");
}

TEST(LsofParser, CollectsUdpSocketsPerProcess) {
  // The two runs for pid 4711, with other processes between them, are merged in output order. The
  // unix-typed file keeps an empty family but is still recorded because only the protocol decides,
  // the non-numeric pid drops its file, and the blank line is skipped.
  const std::string text =
      "p4711\nf23\ntIPv4\nPUDP\nn*:50123\n"
      "f31\ntIPv4\nPUDP\nn192.0.2.4:61234->198.51.100.7:8801\n"
      "f32\ntIPv6\nPTCP\nn[::1]:80\n"        // TCP: never recorded
      "f33\nn[fe80::1]:5353\ntIPv6\nPUDP\n"  // name before type and protocol
      "\n"
      "p12\nf1\ntunix\nPUDP\nna->b->c\n"  // odd type, three pieces
      "pxyz\nf1\ntIPv4\nPUDP\nn*:1\n"     // unowned: dropped
      "p4711\nf40\ntIPv4\nPUDP\nn*:9\n";  // same process again
  const std::map<std::int32_t, std::vector<UdpSocket>> expected = {
      {4711,
       {{"IPv4", "*:50123", ""},
        {"IPv4", "192.0.2.4:61234", "198.51.100.7:8801"},
        {"IPv6", "[fe80::1]:5353", ""},
        {"IPv4", "*:9", ""}}},
      {12, {{"", "a", "b"}}},
  };
  EXPECT_EQ(LsofParser::parse(text), expected);
}

TEST(LsofParser, WithoutFileLinesEveryFieldOfAProcessFoldsIntoOneSocket) {
  // What Linux lsof prints for "-F pntP": no "f" lines, so only the last
  // name survives. This is why the Linux tool is asked for "f" as well.
  EXPECT_EQ(LsofParser::parse("p1\ntIPv4\nPUDP\nn*:1\ntIPv4\nPUDP\nn*:2\n"),
            (std::map<std::int32_t, std::vector<UdpSocket>>{{1, {{"IPv4", "*:2", ""}}}}));
  // Fields that come before any p line belong to no process and yield no entry.
  EXPECT_TRUE(LsofParser::parse("").empty());
  EXPECT_TRUE(LsofParser::parse("tIPv4\nPUDP\nn*:1\n").empty());
}

}  // namespace
