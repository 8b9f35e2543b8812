#include "audio-helper/platform/linux/pulse/record_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "audio-helper/platform/linux/pulse/mirror.h"
#include "audio-helper/platform/linux/pulse/testing/gathered.h"
#include "audio-helper/platform/linux/pulse/testing/private_server.h"

namespace platform::linux_os::pulse {
namespace {

// What `command` printed (it runs with PULSE_SERVER pointing at the private
// server).
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// The latency the server configured for sink `name`, as pactl reports it.
std::string configuredLatency(const std::string& name) {
  const std::string listing = output("pactl list sinks");
  const auto sink = listing.find("Name: " + name + "\n");
  const auto at = listing.find("configured ", sink);
  return sink == std::string::npos || at == std::string::npos
             ? ""
             : listing.substr(at, listing.find('\n', at) - at);
}

// A stream that only holds a sink's monitor to its latency (a pacer) holds
// the sink there while no audio flows to us: the sink renders no further
// ahead than that, and no piece of it wakes the client.
TEST(RecordStream, AStreamThatDiscardsHoldsTheSinkToItsLatencyCorked) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.running());
  auto mirror = Mirror::start();
  ASSERT_TRUE(mirror && mirror->waitUntilConnected(std::chrono::seconds(10)));
  EXPECT_EQ(configuredLatency("mic2_feed"), "configured 2000000 usec") << "the null sink's own";

  RecordOptions options;
  options.device = "mic2_feed.monitor";
  options.fragmentFrames = options.rate / 10;
  options.discard = true;
  testing::Gathered<std::optional<StreamEvent>> event;
  auto stream = RecordStream::open(
      mirror->connection(), options, dispatch::makeSerialQueue("record.test"),
      [](Chunk) { ADD_FAILURE() << "a chunk of a stream that discards"; },
      [&](StreamEvent e) { event.update([e](auto& value) { value = e; }); });
  ASSERT_TRUE(stream);
  ASSERT_TRUE(event.waitFor([](const auto& value) { return value.has_value(); }));
  EXPECT_EQ(event.get(), StreamEvent::ready);
  EXPECT_EQ(configuredLatency("mic2_feed"), "configured 100000 usec");
  EXPECT_NE(output("pactl list source-outputs").find("Corked: yes"), std::string::npos);
  stream->close();
}

// A stream that holds its pieces back (to wake its owner less often) hands
// what it holds to its owner before it tells of a move: that audio came
// from the source it left, and an owner that stops on a move would lose it.
TEST(RecordStream, AMovedStreamHandsOverWhatItHeldBeforeTellingOfTheMove) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.running());
  auto mirror = Mirror::start();
  ASSERT_TRUE(mirror && mirror->waitUntilConnected(std::chrono::seconds(10)));

  struct Seen {
    std::size_t chunks = 0;
    std::size_t loudFramesBeforeMove = 0;
    bool moved = false;
  };
  RecordOptions options;  // the default input, mic1, followed
  options.fragmentFrames = options.rate / 10;
  options.deliverFrames = options.rate * 60;  // after the first, nothing goes on its own
  testing::Gathered<Seen> seen;
  auto stream = RecordStream::open(
      mirror->connection(), options, dispatch::makeSerialQueue("record.test"),
      [&](Chunk chunk) {
        seen.update([&](Seen& s) {
          ++s.chunks;
          for (std::uint32_t f = 0; f < chunk.frames && !s.moved; ++f)
            if (std::fabs(chunk.samples[f * options.channels]) > 0.1f) ++s.loudFramesBeforeMove;
        });
      },
      [&](StreamEvent e) {
        if (e == StreamEvent::moved) seen.update([](Seen& s) { s.moved = true; });
      });
  ASSERT_TRUE(stream);
  ASSERT_TRUE(seen.waitFor([](const Seen& s) { return s.chunks >= 1; }));
  // Half a second of a loud tone into mic1; the player returns once the
  // server has played it.
  ASSERT_EQ(server.run("sox -n -t raw -r 48000 -c 2 -e float -b 32 - synth 0.5 sine 440 vol 0.5 "
                       "2>/dev/null | pacat --raw --device=mic1_feed --format=float32le "
                       "--rate=48000 --channels=2"),
            0);
  ASSERT_EQ(server.run("pactl set-default-source mic2"), 0);
  ASSERT_TRUE(seen.waitFor([](const Seen& s) { return s.moved; }));
  // Most of the tone's frames (87 % of a sine of 0.5) lie above 0.1.
  EXPECT_GT(seen.get().loudFramesBeforeMove, std::size_t(48000 * 0.5 * 0.6));
  stream->close();
}

// The server's view reaches the diagnostics: the piece size it granted
// against the one asked when a stream is ready, and its own words when it
// fails one.
TEST(RecordStream, TheServersGrantsAndReasonsAreNoted) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.running());
  using Notes = std::map<std::string, std::string>;
  testing::Gathered<Notes> notes;
  auto mirror = Mirror::start([&](const std::string& key, const std::string& line) {
    notes.update([&](Notes& n) { n[key] = line; });
  });
  ASSERT_TRUE(mirror && mirror->waitUntilConnected(std::chrono::seconds(10)));
  const auto noted = [&](const std::string& key) {
    EXPECT_TRUE(notes.waitFor([&](const Notes& n) { return n.count(key) > 0; })) << key;
    return notes.get()[key];
  };

  RecordOptions options;
  options.device = "mic2_feed.monitor";
  options.fragmentFrames = options.rate / 10;
  options.name = "granted";
  auto stream = RecordStream::open(
      mirror->connection(), options, dispatch::makeSerialQueue("record.test"), [](Chunk) {},
      [](StreamEvent) {});
  ASSERT_TRUE(stream);
  EXPECT_EQ(noted("pulse-buffer-granted")
                .find("sound server stream \"granted\": pieces of 100 ms granted (asked 100 ms)"),
            0u);
  stream->close();

  options.sinkInput = 999999;  // no such player
  options.device.clear();
  options.name = "refused";
  stream = RecordStream::open(
      mirror->connection(), options, dispatch::makeSerialQueue("record.test"), [](Chunk) {},
      [](StreamEvent) {});
  ASSERT_TRUE(stream);
  EXPECT_EQ(noted("pulse-failed-refused"),
            "sound server stream \"refused\" failed: No such entity");
  EXPECT_EQ(stream->failure(), "No such entity");
  stream->close();
}

}  // namespace
}  // namespace platform::linux_os::pulse
