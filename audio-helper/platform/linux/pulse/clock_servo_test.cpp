#include "audio-helper/platform/linux/pulse/clock_servo.h"

#include "audio-helper/platform/linux/pulse/record_stream.h"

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
  std::uint64_t rawNs = 0;   // the read time less the stream's latency
  std::uint64_t readNs = 0;  // when it was read (0: not recorded)
};

std::vector<Read> recorded(const std::string& name) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/audio-helper/platform/linux/pulse/testdata/" +
                   name);
  std::vector<Read> reads;
  std::uint64_t frame = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Read r;
    fields >> r.frames >> r.rawNs >> r.readNs;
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

// The servo over the raw times, or over the read times where recorded (as
// the streams stamp their chunks).
ServoRun run(const std::vector<Read>& reads) {
  ClockServo servo({});
  ServoRun out;
  for (const Read& r : reads) {
    const Chunk chunk{{}, r.frames, r.rawNs, r.readNs, {}};
    out.stamps.push_back(servo.place(r.frame, r.readNs ? latestStartNs(chunk, 48000) : r.rawNs));
  }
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
  const auto reads = recorded("record_timing_pulseaudio.txt");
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
    // The line follows the earliest reads, late by the least reading delay
    // (1 ms); look at how far it strays from there once the rate is learnt.
    double worst = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      if (reads[i].frame < 10 * 48000) continue;
      const double truth = 5e9 + double(reads[i].frame) * 1e9 / c.rate + 1e6;
      worst = std::max(worst, std::abs(double(servo.stamps[i].hostNs) - truth));
    }
    EXPECT_LT(worst, 2e6) << c.label;
    EXPECT_NEAR(servo.stamps.back().rateScalar, c.rate / 48000, 0.001) << c.label;
    EXPECT_LT(worstDiscontinuity(reads, servo, reads.size() / 3), 0.2e6) << c.label;
  }
}

// Large pieces, read while the helper's capture ran beside them (the source
// renders in blocks of 100 ms): the latency the server reports strays by
// tens of milliseconds for seconds, the read times do not.
TEST(ClockServo, LargePiecesStampedByReadTimeNeverRestart) {
  for (const char* name :
       {"record_timing_100ms_microphone.txt", "record_timing_100ms_monitor.txt"}) {
    const auto reads = recorded(name);
    ASSERT_GT(reads.size(), 500u) << name;
    const ServoRun servo = run(reads);
    EXPECT_EQ(servo.reanchors, 0u) << name;
    EXPECT_LT(worstDiscontinuity(reads, servo, 0), 2e6) << name;
    double worstRate = 0;
    for (std::size_t i = 0; i < reads.size(); ++i)
      if (reads[i].frame > 5 * 48000)
        worstRate = std::max(worstRate, std::abs(servo.stamps[i].rateScalar - 1));
    EXPECT_LT(worstRate, 0.01) << name;
  }
}

// A step late that the next timing update takes back (a latency
// interpolated from a timing taken mid-block) is noise, however large.
TEST(ClockServo, ALateStepThatEndsIsNoDiscontinuity) {
  auto reads = synthetic(48000, 20, 5);
  for (Read& r : reads) {
    const std::uint64_t phase = r.frame % (4 * 48000);  // 1.5 s late in every 4 s
    if (phase > 2 * 48000 && phase < 3 * 48000 + 24000) r.rawNs += 40'000'000;
  }
  const ServoRun servo = run(reads);
  EXPECT_EQ(servo.reanchors, 0u);
  EXPECT_LT(worstDiscontinuity(reads, servo, 0), 0.5e6);
  double worst = 0;  // from the earliest reads, once the rate is learnt
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const double truth = 5e9 + double(reads[i].frame) * 1e9 / 48000 + 1e6;
    if (reads[i].frame > 5 * 48000)
      worst = std::max(worst, std::abs(double(servo.stamps[i].hostNs) - truth));
  }
  EXPECT_LT(worst, 2e6);
}

// A real jump restarts the line once, at the raw time: a jump back (raw
// times early, which delay cannot make them) soon, a jump ahead once the raw
// times have stayed late longer than any timing update leaves them.
TEST(ClockServo, AJumpOfTheStreamRestartsTheLineOnce) {
  struct Case {
    const char* label;
    std::int64_t jumpNs;
    std::chrono::nanoseconds confirm;
  };
  const ClockServo::Settings settings;
  const Case cases[] = {{"ahead", 50'000'000, settings.confirmLate},
                        {"back", -50'000'000, settings.confirmEarly}};
  for (const Case& c : cases) {
    auto reads = synthetic(48000, 10, 3);
    const std::size_t jump = reads.size() / 2;
    for (std::size_t i = jump; i < reads.size(); ++i) reads[i].rawNs += c.jumpNs;
    const ServoRun servo = run(reads);
    EXPECT_EQ(servo.reanchors, 1u) << c.label;
    std::size_t restart = jump;
    while (restart < reads.size() && !servo.stamps[restart].reanchored) ++restart;
    ASSERT_LT(restart, reads.size()) << c.label;
    const double after = double(reads[restart].frame - reads[jump].frame) / 48000;
    EXPECT_GE(after, std::chrono::duration<double>(c.confirm).count()) << c.label;
    EXPECT_LT(after, std::chrono::duration<double>(c.confirm).count() + 0.05) << c.label;
    EXPECT_EQ(servo.stamps[restart].hostNs, reads[restart].rawNs) << c.label;
  }
}

}  // namespace
}  // namespace platform::linux_os::pulse
