/*
 * Tests Emitter through real EventChannel and DiagnosticChannel objects writing to test pipes. The
 * fixture sends events and diagnostics to one pipe, so the exact interleaving of "# " lines and
 * JSON lines can be compared as text. The tests cover one event per loss and per recovery, every
 * event's exact text (keys come out sorted), concurrent loss reports, and a stalled events reader
 * with diagnostics captured separately.
 */
#include "audio-helper/output/emitter.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/output/test_capture.h"
#include "audio-helper/output/test_pipe.h"
#include "audio-helper/platform/dispatch/virtual_time.h"

namespace {

using nlohmann::json;
using testing_support::TestPipe;

// An emitter whose events and diagnostic lines go to one pipe, so their
// order is visible.
class EmitterTest : public ::testing::Test {
 protected:
  // The pipe is declared first so that it is constructed before the channels that take its write
  // end.
  TestPipe pipe;
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(pipe.writeEnd());
  std::shared_ptr<DiagnosticChannel> diag = std::make_shared<DiagnosticChannel>(pipe.writeEnd());
  Emitter emitter{events, diag};
};

// Trace: the first mic loss logs and emits; the second only logs; the first recovery logs and
// emits; the second only logs; a system recovery with no loss only logs; the system loss emits;
// mic is lost again after its recovery and emits again. The serializer writes "/" as "\/".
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

// The virtual clock makes the heartbeat's timestamp a fixed value.
TEST_F(EmitterTest, WritesEveryEventOfTheVocabulary) {
  dispatch::VirtualTime vt;
  emitter.ready(48000, "MacBook Pro Microphone", "");
  emitter.heartbeat();
  emitter.levels({{Track::mic, 0.25, true}, {Track::system, 0.0, false}});
  // Two mic entries: the last one wins.
  emitter.levels({{Track::mic, 0.5, true}, {Track::mic, 0.125, false}});
  emitter.levels({});
  // A level that is not finite: that track is not measurable, the other
  // track's level still comes.
  emitter.levels({{Track::mic, std::nan(""), true}, {Track::system, 0.5, true}});
  emitter.levels({{Track::mic, 0.5, true}, {Track::system, INFINITY, true}});
  emitter.framesDropped({Track::system, 3, 10'000'000, 30'000'000});
  emitter.deviceChanged(Track::mic, "USB Mic", "follow-default");
  emitter.warning("permission-resolved", "доступ к микрофону выдан",
                  {{"track", "mic"}, {"granted", true}});
  emitter.warning("microphone-late", "late");
  // Fields in `extra` replace "ev" and "code".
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
            "{\"ev\":\"levels\",\"tracks\":{\"mic\":{\"measurable\":false,\"rms\":0.0},"
            "\"system\":{\"measurable\":true,\"rms\":0.5}}}\n"
            "{\"ev\":\"levels\",\"tracks\":{\"mic\":{\"measurable\":true,\"rms\":0.5},"
            "\"system\":{\"measurable\":false,\"rms\":0.0}}}\n"
            "{\"code\":\"frames-dropped\",\"ev\":\"warning\",\"firstPtsNs\":10000000,"
            "\"frames\":3,\"lastPtsNs\":30000000,"
            "\"message\":\"читатель не забирал кадры — часть записи до него не дошла\","
            "\"track\":\"system\"}\n"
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

// Eight threads report the same loss: exactly one event line plus eight diagnostic lines, nine
// line feeds in all.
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

// The pipe is filled first, so every event waits in the channel's queue. The big warning is as
// long as the whole spool, so it cannot fit and is reported on the captured descriptor instead.
TEST(EmitterSpooledTest, AStalledEventsReaderLosesPeriodicEventsFirstAndLinesStayWhole) {
  // The events reader takes nothing: heartbeats are refused once the
  // periodic share is queued, state events are still taken, and a state
  // event beyond the bound is said on standard error.
  TestPipe events;
  testing_support::CapturedFd diagnostics;
  const std::size_t held = events.fill();
  Emitter emitter(std::make_shared<EventChannel>(events.writeEnd(), false),
                  std::make_shared<DiagnosticChannel>(diagnostics.fd()));
  dispatch::VirtualTime vt;
  for (int i = 0; i < 4000; ++i) emitter.heartbeat();  // ~150 KB
  emitter.warning("frames-dropped", "m");
  const std::string big(EventChannel::kSpoolBytes, 'x');
  emitter.warning("big", big);
  emitter.stopped();
  std::string written;
  std::thread reader([&] {
    char chunk[4096];
    // Reads until the last event arrives; a read of 0 or less ends the loop so that the thread
    // cannot hang.
    while (written.find(R"({"ev":"stopped"})") == std::string::npos) {
      const ssize_t n = ::read(events.readEnd(), chunk, sizeof chunk);
      if (n <= 0) break;
      written.append(chunk, static_cast<std::size_t>(n));
    }
  });
  emitter.finish(std::chrono::seconds(10));
  reader.join();
  // Drops the filler bytes that were in the pipe before the emitter wrote anything.
  written.erase(0, held);
  std::size_t heartbeats = 0;
  std::vector<std::string> others;
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    const auto line = written.substr(at, end - at);
    // Every remaining line must open and close as a JSON object, which shows that no refusal left
    // a line cut short.
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    if (line.find("heartbeat") != std::string::npos) {
      ++heartbeats;
    } else {
      others.push_back(line);
    }
  }
  EXPECT_GT(heartbeats, 0u);
  EXPECT_LT(heartbeats, 4000u);
  EXPECT_EQ(others,
            (std::vector<std::string>{R"({"code":"frames-dropped","ev":"warning","message":"m"})",
                                      R"({"ev":"stopped"})"}));
  // rfind with position 0 matches only at the start, so this checks that the text begins with the
  // prefix.
  const std::string said = diagnostics.text();
  EXPECT_EQ(said.rfind("# events: the reader is not reading; dropped an event: "
                       "{\"code\":\"big\",\"ev\":\"warning\"",
                       0),
            0u);
}

}  // namespace
