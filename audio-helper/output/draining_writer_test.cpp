#include "audio-helper/output/draining_writer.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/output/test_pipe.h"

namespace {

using namespace std::chrono_literals;
using testing_support::IgnoredSigpipe;
using testing_support::TestPipe;
using Clock = DrainingWriter::Clock;

// The writer's clock, moved only by the test.
class ManualClock {
 public:
  DrainingWriter::Settings settings(std::size_t boundBytes) {
    return {boundBytes, false, 0, [this] { return Clock::time_point(Clock::duration(ticks_)); }};
  }
  void advance(Clock::duration by) { ticks_ += by.count(); }

 private:
  std::atomic<Clock::rep> ticks_{1};
};

// Moves `clock` on until `done`: for a wait that gives up after some time
// without progress, however late it starts.
class ClockHand {
 public:
  ClockHand(ManualClock& clock, Clock::duration step)
      : thread_([this, &clock, step] {
          while (!done_) {
            clock.advance(step);
            std::this_thread::yield();
          }
        }) {}
  ~ClockHand() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// `count` records of `size` bytes, each filled with its own letter, so that
// a torn or reordered record shows.
std::vector<std::string> records(std::size_t count, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(size, static_cast<char>('a' + i % 26));
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

DrainingWriter::Label label(std::uint64_t stamp) { return {0, stamp}; }

TEST(DrainingWriterTest, AStalledReaderNeitherBlocksNorTearsRecords) {
  // 30 records of 10 KB: the pipe takes some, the queue the rest up to its
  // bound; offers beyond it are refused at once, whole. Once the reader
  // drains, everything accepted arrives whole and in order.
  TestPipe pipe;
  const auto all = records(30, 10'000);
  std::vector<std::string> accepted;
  {
    DrainingWriter writer(pipe.writeEnd(), {100'000});
    std::size_t refused = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (writer.offer(all[i], label(i))) {
        accepted.push_back(all[i]);
      } else {
        ++refused;
      }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_LE(writer.peakBytes(), 100'000u);
    std::thread reader(
        [&] { EXPECT_EQ(pipe.readExactly(joined(accepted).size()), joined(accepted)); });
    EXPECT_TRUE(writer.drain(10s).empty());
    reader.join();
    EXPECT_EQ(writer.queuedBytes(), 0u);
    // After a drain every offer is refused.
    EXPECT_FALSE(writer.offer("late", label(99)));
  }
  EXPECT_EQ(pipe.available(), "");
}

TEST(DrainingWriterTest, ALimitBelowTheBoundRefusesThoseRecordsFirst) {
  TestPipe pipe;
  const std::size_t held = pipe.fill();  // the reader takes nothing yet
  DrainingWriter writer(pipe.writeEnd(), {1000});
  EXPECT_TRUE(writer.offer(std::string(300, 's'), label(1)));
  EXPECT_FALSE(writer.offer(std::string(300, 'p'), label(2), 500));  // 600 > 500
  EXPECT_TRUE(writer.offer(std::string(300, 's'), label(3)));
  EXPECT_TRUE(writer.offer(std::string(100, 'p'), label(4), 800));
  EXPECT_FALSE(writer.offer(std::string(400, 's'), label(5)));  // beyond the bound
  std::thread reader([&] { pipe.readExactly(held + 700); });
  EXPECT_TRUE(writer.drain(10s).empty());
  reader.join();
}

TEST(DrainingWriterTest, ADrainGivesUpOnAReaderThatStopsAndNamesWhatItHeld) {
  IgnoredSigpipe sigpipe;
  TestPipe pipe;
  pipe.fill();
  ManualClock clock;
  DrainingWriter writer(pipe.writeEnd(), clock.settings(1 << 20));
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(writer.offer(std::string(1000, 'x'), label(i)));
  std::vector<DrainingWriter::Label> left;
  {
    ClockHand hand(clock, 100ms);
    left = writer.drain(3s);
  }
  ASSERT_EQ(left.size(), 5u);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(left[i].stamp, i);
  pipe.closeRead();  // lets the drain thread end with the writer
}

TEST(DrainingWriterTest, ADrainWaitsForASlowReaderForAsLongAsItTakesBytes) {
  // The reader takes 4 KB every 200 ms, 400 KB in all: twenty times as long
  // as the patience, yet it never pauses that long, so everything arrives.
  TestPipe pipe;
  ManualClock clock;
  const auto all = records(100, 4096);
  DrainingWriter writer(pipe.writeEnd(), clock.settings(1 << 20));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(writer.offer(all[i], label(i)));
  std::string got;
  std::thread reader([&] {
    while (got.size() < joined(all).size()) {
      got += pipe.readExactly(4096);
      // The next read comes 200 ms after the writer has refilled the pipe.
      while (writer.queuedBytes() > 0 && pipe.buffered() < pipe.capacity()) {
        std::this_thread::yield();
      }
      clock.advance(200ms);
    }
  });
  EXPECT_TRUE(writer.drain(1s).empty());
  reader.join();
  EXPECT_EQ(got, joined(all));
}

TEST(DrainingWriterTest, AGoneReaderBreaksTheWriterAndRefusesLaterRecords) {
  IgnoredSigpipe sigpipe;
  TestPipe pipe;
  pipe.closeRead();
  DrainingWriter writer(pipe.writeEnd(), {1 << 20});
  EXPECT_TRUE(writer.offer("one", label(1)));
  EXPECT_EQ(writer.drain(10s).size(), 1u);
  EXPECT_TRUE(writer.writer().broken());
  EXPECT_FALSE(writer.offer("two", label(2)));
}

}  // namespace
