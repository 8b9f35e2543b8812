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

struct SerializeCase {
  const char* name;
  json value;
  std::optional<std::string> text;  // nothing: refused
};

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
      {"keys sorted by bytes",
       {{"b", 1}, {"B", 2}, {"a", 3}, {"_", 4}},
       R"({"B":2,"_":4,"a":3,"b":1})"},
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text::serialize(c.value), c.text);
  }
}

TEST(EventChannelTest, WritesOneLinePerEventAndDropsWhatJsonCannotHold) {
  TestPipe pipe;
  EventChannel events(pipe.writeEnd());
  events.emit({{"ev", "stopped"}});
  events.emit({{"ev", "levels"}, {"rms", std::numeric_limits<double>::infinity()}});
  events.emit({{"track", "mic"}, {"ev", "x"}, {"message", "a/b"}});
  EXPECT_EQ(pipe.available(),
            "{\"ev\":\"stopped\"}\n{\"ev\":\"x\",\"message\":\"a\\/b\",\"track\":\"mic\"}\n");
  EXPECT_FALSE(events.writer().broken());
}

TEST(EventChannelTest, DropsEventsSilentlyOnceTheReaderHasGone) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  {
    TestPipe pipe;
    EventChannel events(pipe.writeEnd());
    pipe.closeRead();
    events.emit({{"ev", "heartbeat"}});
    EXPECT_TRUE(events.writer().broken());
    events.emit({{"ev", "heartbeat"}});
  }
  {
    EventChannel closed(-1);
    closed.emit({{"ev", "stopped"}});
    EXPECT_TRUE(closed.writer().broken());
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
