/*
 * Checks json_text::serialize against tables of expected texts, then EventChannel's direct mode
 * over a TestPipe. Each table row pairs a JSON value with the exact text it must produce, or with
 * nothing when it must be refused. Because the expected field is an optional, a refusal must come
 * back as nullopt and an accepted value must match byte for byte. The channel tests read what
 * reached the pipe and check whether the channel's FDWriter has been marked broken.
 */
#include "audio-helper/output/event_channel.h"

#include <signal.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/output/test_pipe.h"

namespace {

using nlohmann::json;
using testing_support::TestPipe;

// One table row. `name` feeds SCOPED_TRACE, so a failing expectation reports which row failed.
struct SerializeCase {
  const char* name;
  json value;
  std::optional<std::string> text;  // nothing: refused
};

// Each row's expected text is the exact output, with no trailing line feed. `nan` and `inf` build
// the rows that must be refused: allNumbersFinite rejects them before anything is written.
TEST(JsonTextTest, WritesLikeThePlatformWriter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<SerializeCase> cases = {
      {"single key", {{"ev", "stopped"}}, R"({"ev":"stopped"})"},
      {"keys sorted",
       {{"track", "mic"}, {"ev", "source-unavailable"}, {"message", "x"}},
       R"({"ev":"source-unavailable","message":"x","track":"mic"})"},
      {"keys sorted at every level",
       {{"z", {{"b", 1}, {"a", json::array({json{{"y", true}, {"x", nullptr}}})}}}, {"a", 0}},
       R"({"a":0,"z":{"a":[{"x":null,"y":true}],"b":1}})"},
      {"letters sorted without regard to case, ties by bytes",
       {{"b", 1}, {"B", 2}, {"a", 3}, {"_", 4}},
       R"({"_":4,"a":3,"B":2,"b":1})"},
      {"slash escaped",
       {{"url", "https://meet.example/a/b"}},
       R"({"url":"https:\/\/meet.example\/a\/b"})"},
      {"slash escaped in keys", {{"a/b", "/"}}, R"({"a\/b":"\/"})"},
      {"non-ASCII as UTF-8",
       {{"message", "доступ к микрофону выдан"}},
       "{\"message\":\"доступ к микрофону выдан\"}"},
      {"quotes, backslashes and controls",
       {{"m", "a\"b\\c\n\t\x01"}},
       R"({"m":"a\"b\\c\n\t\u0001"})"},
      {"unsigned 64-bit maximum",
       {{"ts", std::numeric_limits<std::uint64_t>::max()}},
       R"({"ts":18446744073709551615})"},
      {"signed 64-bit minimum",
       {{"v", std::numeric_limits<std::int64_t>::min()}},
       R"({"v":-9223372036854775808})"},
      {"integers stay integers",
       {{"rate", std::int64_t{48000}}, {"fd", -1}},
       R"({"fd":-1,"rate":48000})"},
      {"doubles keep a fraction", {{"rms", 0.25}, {"zero", 0.0}}, R"({"rms":0.25,"zero":0.0})"},
      {"booleans",
       {{"granted", false}, {"measurable", true}},
       R"({"granted":false,"measurable":true})"},
      {"empty object member",
       {{"ev", "levels"}, {"tracks", json::object()}},
       R"({"ev":"levels","tracks":{}})"},
      {"NaN refused", {{"rms", nan}}, std::nullopt},
      {"infinity deep inside refused", {{"a", {{"b", json::array({1, -inf})}}}}, std::nullopt},
      {"invalid UTF-8 in a value refused", {{"m", "ok\xff"}}, std::nullopt},
      {"invalid UTF-8 in a key refused", {{"\xc3(", 1}}, std::nullopt},
  };
  // Comparing optionals means an unexpected refusal and an unexpected text both fail here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text::serialize(c.value), c.text);
  }
}

// The expected texts fix the key order: "77" before "812" before "4711" by value, and "007", "07",
// "7" ordered by bytes when their values tie. The nested row shows that the same order applies
// inside a member object.
TEST(JsonTextTest, SortsKeysLikeThePlatformWriter) {
  // Numbers by value, letters without regard to case, and a fixed order for
  // keys that are equal apart from case or leading zeros.
  const std::vector<SerializeCase> cases = {
      {"pids of mixed length",
       {{"4711", 1}, {"812", 2}, {"77", 3}},
       R"({"77":3,"812":2,"4711":1})"},
      {"numbers inside text",
       {{"pid10", 1}, {"pid9", 2}, {"pid09a", 3}, {"pid9b", 4}},
       R"({"pid9":2,"pid09a":3,"pid9b":4,"pid10":1})"},
      {"equal numbers: leading zeros break the tie by bytes",
       {{"7", 1}, {"007", 2}, {"07", 3}},
       R"({"007":2,"07":3,"7":1})"},
      {"pgrep patterns: lower-case bundle ids among capitalised names",
       {{"Slack Helper --type=utility", 1},
        {"Google Chrome Helper --type=utility", 2},
        {"com.apple.WebKit.Networking.xpc/Contents/MacOS/com.apple.WebKit.Networking", 3},
        {"Firefox.app/Contents/MacOS/plugin-container", 4}},
       "{\"com.apple.WebKit.Networking.xpc\\/Contents\\/MacOS\\/com.apple.WebKit.Networking\":3,"
       "\"Firefox.app\\/Contents\\/MacOS\\/plugin-container\":4,"
       "\"Google Chrome Helper --type=utility\":2,\"Slack Helper --type=utility\":1}"},
      {"equal ignoring case: forced into byte order",
       {{"mic", 1}, {"Mic", 2}, {"MIC", 3}},
       R"({"MIC":3,"Mic":2,"mic":1})"},
      {"non-ASCII letters fold too, ties by bytes",
       {{"zebra", 1}, {"öl", 2}, {"Öl", 3}, {"ol", 4}},
       "{\"ol\":4,\"zebra\":1,\"Öl\":3,\"öl\":2}"},
      {"Cyrillic folds like Latin", {{"б", 1}, {"А", 2}, {"а", 3}}, "{\"А\":2,\"а\":3,\"б\":1}"},
      {"characters beyond the BMP sort by their UTF-16 form",
       {{"Ａ", 1}, {"😀", 2}},
       "{\"😀\":2,\"Ａ\":1}"},
      {"nested objects in the same order",
       {{"udpByPid", {{"4711", json::array()}, {"812", json::array()}}}},
       R"({"udpByPid":{"812":[],"4711":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text::serialize(c.value), c.text);
  }
}

// Uses a direct channel, so each emit writes on this thread and the pipe can be read straight
// after it.
TEST(EventChannelTest, WritesOneLinePerEventAndDropsWhatJsonCannotHold) {
  TestPipe pipe;
  EventChannel events(pipe.writeEnd());
  events.emit({{"ev", "stopped"}});
  // The infinite number makes this emit return Delivery::unwritable without touching the
  // descriptor. The pipe therefore holds only the other two lines, and the writer stays unbroken.
  events.emit({{"ev", "levels"}, {"rms", std::numeric_limits<double>::infinity()}});
  // Keys given out of order and a "/" in a value: the expected line shows them sorted, the slash
  // written as "\/", and a line feed added.
  events.emit({{"track", "mic"}, {"ev", "x"}, {"message", "a/b"}});
  EXPECT_EQ(pipe.available(),
            "{\"ev\":\"stopped\"}\n{\"ev\":\"x\",\"message\":\"a\\/b\",\"track\":\"mic\"}\n");
  EXPECT_FALSE(events.writer().broken());
}

// SIGPIPE is ignored so that writing to a pipe with no reader fails with EPIPE instead of ending
// the test process. The previous handler is put back at the end.
TEST(EventChannelTest, DropsEventsSilentlyOnceTheReaderHasGone) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  {
    TestPipe pipe;
    EventChannel events(pipe.writeEnd());
    // The read end closes before the first emit, so the first writev fails and FDWriter marks
    // itself broken.
    pipe.closeRead();
    events.emit({{"ev", "heartbeat"}});
    EXPECT_TRUE(events.writer().broken());
    // A second emit on the broken writer returns dropped at once: writeParts checks broken() under
    // the lock and makes no system call.
    events.emit({{"ev", "heartbeat"}});
  }
  {
    // Descriptor -1: writev fails with EBADF on the first emit, which breaks the writer the same
    // way.
    EventChannel closed(-1);
    closed.emit({{"ev", "stopped"}});
    EXPECT_TRUE(closed.writer().broken());
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
