#include "audio-helper/platform/linux/pulse/clock_servo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace platform::linux_os::pulse {
namespace {

struct Read {
  std::uint64_t frame = 0;  // the chunk's first frame
  std::uint32_t frames = 0;
  std::uint64_t rawNs = 0;
};

std::vector<Read> recorded() {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) +
                   "/audio-helper/platform/linux/pulse/testdata/record_timing_pulseaudio.txt");
  std::vector<Read> reads;
  std::uint64_t frame = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Read r;
    fields >> r.frames >> r.rawNs;
    r.frame = frame;
    frame += r.frames;
    reads.push_back(r);
  }
  return reads;
}

// Chunks of 1 to 480 frames from a stream whose clock runs at `rate` while
// it claims 48000, read late by 1 to 10 ms.
std::vector<Read> synthetic(double rate, double seconds, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> size(1, 480);
  std::uniform_real_distribution<double> late(1e6, 10e6);
  std::vector<Read> reads;
  const double start = 5e9;
  for (std::uint64_t frame = 0; frame < std::uint64_t(seconds * 48000);) {
    Read r{frame, size(random), 0};
    r.rawNs = std::uint64_t(start + double(frame) * 1e9 / rate + late(random));
    frame += r.frames;
    reads.push_back(r);
  }
  return reads;
}

struct ServoRun {
  std::vector<ClockServo::Stamp> stamps;
  std::uint64_t reanchors = 0;
};

ServoRun run(const std::vector<Read>& reads) {
  ClockServo servo({});
  ServoRun out;
  for (const Read& r : reads) out.stamps.push_back(servo.place(r.frame, r.rawNs));
  out.reanchors = servo.reanchors();
  return out;
}

// The largest gap between consecutive stamps and what the frames between
// them last at the estimated rate, from read `from` on (ns).
double worstDiscontinuity(const std::vector<Read>& reads, const ServoRun& run, std::size_t from) {
  double worst = 0;
  for (std::size_t i = from + 1; i < reads.size(); ++i) {
    const double expected = reads[i - 1].frames * 1e9 / (48000 * run.stamps[i - 1].rateScalar);
    const double gap = double(run.stamps[i].hostNs) - double(run.stamps[i - 1].hostNs);
    worst = std::max(worst, std::abs(gap - expected));
  }
  return worst;
}

TEST(ClockServo, RecordedStreamStampsAreContiguousWhereRawStampsAreNot) {
  const auto reads = recorded();
  ASSERT_GT(reads.size(), 1000u);
  // The first seconds: the null sink renders ahead and the stream's latency
  // settles; the servo restarts its line there, then never again.
  std::size_t settled = 0;
  while (reads[settled].frame < 3 * 48000) ++settled;
  const ServoRun servo = run(reads);
  ClockServo tail({});
  for (std::size_t i = 0; i < settled; ++i) tail.place(reads[i].frame, reads[i].rawNs);
  const auto before = tail.reanchors();
  for (std::size_t i = settled; i < reads.size(); ++i) tail.place(reads[i].frame, reads[i].rawNs);
  EXPECT_EQ(tail.reanchors(), before);

  ServoRun raw;
  for (const Read& r : reads) raw.stamps.push_back({r.rawNs, 1, false});
  EXPECT_GT(worstDiscontinuity(reads, raw, settled), 2e6) << "the raw stamps jitter past 2 ms";
  EXPECT_LT(worstDiscontinuity(reads, servo, settled), 0.2e6);
}

TEST(ClockServo, FollowsASlowGraphWithinTheTolerance) {
  struct Case {
    const char* label;
    double rate;
  };
  const Case cases[] = {
      {"on time", 48000}, {"2.5 % slow", 48000 * 0.975}, {"1 % fast", 48000 * 1.01}};
  for (const Case& c : cases) {
    const auto reads = synthetic(c.rate, 30, 7);
    const ServoRun servo = run(reads);
    // The line lies late by the mean reading delay (5.5 ms); look at how far
    // it strays from the true times once the rate is learnt.
    double worst = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      if (reads[i].frame < 10 * 48000) continue;
      const double truth = 5e9 + double(reads[i].frame) * 1e9 / c.rate + 5.5e6;
      worst = std::max(worst, std::abs(double(servo.stamps[i].hostNs) - truth));
    }
    EXPECT_LT(worst, 2e6) << c.label;
    EXPECT_NEAR(servo.stamps.back().rateScalar, c.rate / 48000, 0.001) << c.label;
    EXPECT_LT(worstDiscontinuity(reads, servo, reads.size() / 3), 0.2e6) << c.label;
  }
}

TEST(ClockServo, AJumpOfTheStreamRestartsTheLineOnce) {
  auto reads = synthetic(48000, 10, 3);
  std::size_t jump = reads.size() / 2;
  for (std::size_t i = jump; i < reads.size(); ++i) reads[i].rawNs += 50'000'000;
  const ServoRun servo = run(reads);
  EXPECT_EQ(servo.reanchors, 1u);
  EXPECT_TRUE(servo.stamps[jump].reanchored);
  EXPECT_EQ(servo.stamps[jump].hostNs, reads[jump].rawNs);
}

}  // namespace
}  // namespace platform::linux_os::pulse
