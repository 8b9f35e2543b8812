#include "audio-helper/output/emitter.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/output/test_pipe.h"
#include "audio-helper/platform/dispatch/virtual_time.h"

namespace {

using nlohmann::json;
using testing_support::TestPipe;

// An emitter whose events and diagnostic lines go to one pipe, so their
// order is visible.
class EmitterTest : public ::testing::Test {
 protected:
  TestPipe pipe;
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(pipe.writeEnd());
  std::shared_ptr<DiagnosticChannel> diag = std::make_shared<DiagnosticChannel>(pipe.writeEnd());
  Emitter emitter{events, diag};
};

TEST_F(EmitterTest, ReportsEachLossAndRecoveryOnce) {
  emitter.sourceUnavailable(Track::mic, "x");
  emitter.sourceUnavailable(Track::mic, "x");
  emitter.sourceRecovered(Track::mic, "y");
  emitter.sourceRecovered(Track::mic, "y");
  emitter.sourceRecovered(Track::system, "z");
  emitter.sourceUnavailable(Track::system, "gone/away");
  emitter.sourceUnavailable(Track::mic, "again");
  EXPECT_EQ(pipe.available(),
            "# mic: x\n"
            "{\"ev\":\"source-unavailable\",\"message\":\"x\",\"track\":\"mic\"}\n"
            "# mic: x\n"
            "# mic: y\n"
            "{\"ev\":\"source-recovered\",\"message\":\"y\",\"track\":\"mic\"}\n"
            "# mic: y\n"
            "# system: z\n"
            "# system: gone/away\n"
            "{\"ev\":\"source-unavailable\",\"message\":\"gone\\/away\",\"track\":\"system\"}\n"
            "# mic: again\n"
            "{\"ev\":\"source-unavailable\",\"message\":\"again\",\"track\":\"mic\"}\n");
}

TEST_F(EmitterTest, WritesEveryEventOfTheVocabulary) {
  dispatch::VirtualTime vt;
  emitter.ready(48000, "MacBook Pro Microphone", "");
  emitter.heartbeat();
  emitter.levels({{Track::mic, 0.25, true}, {Track::system, 0.0, false}});
  emitter.levels({{Track::mic, 0.5, true}, {Track::mic, 0.125, false}});
  emitter.levels({});
  emitter.deviceChanged(Track::mic, "USB Mic", "follow-default");
  emitter.warning("permission-resolved", "доступ к микрофону выдан",
                  {{"track", "mic"}, {"granted", true}});
  emitter.warning("microphone-late", "late");
  emitter.warning("c", "m", {{"ev", "replaced"}, {"code", "c2"}});
  emitter.fatal("x");
  emitter.stopped();
  EXPECT_EQ(pipe.available(),
            "{\"ev\":\"ready\",\"micDevice\":\"MacBook Pro Microphone\",\"rate\":48000,"
            "\"systemDevice\":\"\"}\n"
            "{\"ev\":\"heartbeat\",\"ts\":1000000000000}\n"
            "{\"ev\":\"levels\",\"tracks\":{\"mic\":{\"measurable\":true,\"rms\":0.25},"
            "\"system\":{\"measurable\":false,\"rms\":0.0}}}\n"
            "{\"ev\":\"levels\",\"tracks\":{\"mic\":{\"measurable\":false,\"rms\":0.125}}}\n"
            "{\"ev\":\"levels\",\"tracks\":{}}\n"
            "{\"device\":\"USB Mic\",\"ev\":\"device-changed\",\"reason\":\"follow-default\","
            "\"track\":\"mic\"}\n"
            "{\"code\":\"permission-resolved\",\"ev\":\"warning\",\"granted\":true,"
            "\"message\":\"доступ к микрофону выдан\",\"track\":\"mic\"}\n"
            "{\"code\":\"microphone-late\",\"ev\":\"warning\",\"message\":\"late\"}\n"
            "{\"code\":\"c2\",\"ev\":\"replaced\",\"message\":\"m\"}\n"
            "# fatal: x\n"
            "{\"ev\":\"error\",\"message\":\"x\"}\n"
            "{\"ev\":\"stopped\"}\n");
}

TEST_F(EmitterTest, ConcurrentLossReportsWriteOneEvent) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this] { emitter.sourceUnavailable(Track::system, "lost"); });
  }
  for (auto& t : threads) t.join();
  const std::string written = pipe.available();
  std::size_t events = 0, lines = 0;
  for (std::size_t at = 0; (at = written.find("source-unavailable", at)) != std::string::npos; ++at)
    ++events;
  for (char c : written) lines += c == '\n';
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(lines, kThreads + 1u);
}

}  // namespace
