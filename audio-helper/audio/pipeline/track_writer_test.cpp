/*
 * Drives TrackWriter end to end: each test builds a writer on a sink whose output is captured,
 * feeds batches at chosen positions, and decodes what reached the frame pipe and the diagnostic
 * channel. The table cases fix the timestamp, silence flag, and first and last sample of every
 * frame. The Timeline table is replayed under hold()/release() to show that holding changes only
 * when frames are written. StampReader and WatchedSink replace the sink's gathered write, either
 * to read frame positions or to count the bytes of each system call.
 */
#include "audio-helper/audio/pipeline/track_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio-helper/audio/pipeline/captured_output.h"
#include "audio-helper/platform/dispatch/virtual_time.h"

namespace {

using pipeline_test::CapturedFd;
using pipeline_test::DecodedFrame;
using pipeline_test::decodeFrames;
using pipeline_test::diagnosticLines;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;

// A writer on captured frame and diagnostic descriptors.
struct Rig {
  // With the defaults a frame is 480 sample frames at 48 kHz, so each frame spans 10 ms and
  // consecutive timestamps differ by 10'000'000 ns, the step most expected positions below are
  // built from.
  explicit Rig(Track track, std::int64_t rate = 48000, std::int64_t frameSamples = 480)
      : sink(std::make_shared<FrameSink>(frames.fd())),
        diag(std::make_shared<DiagnosticChannel>(lines.fd())),
        writer(track, rate, frameSamples, sink, diag) {}

  // `count` samples valued start, start + step, start + 2 step, ...
  void append(std::size_t count, std::int64_t positionNs, float start, float step = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = start + step * static_cast<float>(i);
    writer.append(samples, positionNs);
  }
  std::vector<DecodedFrame> emitted() const { return decodeFrames(frames.text()); }
  std::vector<std::string> written() const { return diagnosticLines(lines.text()); }

  // Members are constructed in declaration order, so frames and lines exist before sink and diag
  // are made from their descriptors.
  CapturedFd frames;
  CapturedFd lines;
  std::shared_ptr<FrameSink> sink;
  std::shared_ptr<DiagnosticChannel> diag;
  TrackWriter writer;
};

struct Step {
  // Only a step with every field zero (kFlush) is read as a flush in the Timeline loop; a
  // zero-sample batch with a nonzero position, as in the empty-batch case, is still appended.
  std::size_t samples = 0;  // 0: flushPartialWithSilence
  std::int64_t positionNs = 0;
  float start = 0;
  float step = 0;
};
Step batch(std::size_t samples, std::int64_t positionNs, float start, float step = 0) {
  return Step{samples, positionNs, start, step};
}
const Step kFlush{};

struct WantFrame {
  std::uint64_t ptsNs;
  bool silence;
  float first;  // the frame's first and last sample
  float last;
};

struct Case {
  const char* name;
  Track track;
  std::vector<Step> steps;
  std::vector<WantFrame> frames;
  std::vector<std::string> lines;
  std::int64_t rate = 48000;
  std::int64_t frameSamples = 480;
};

TEST(TrackWriter, Timeline) {
  // For the 105 ms case the second batch was expected at 1.010 s, so 105 ms × 48 kHz = 5040 zeros
  // are inserted. That makes ten silent frames from 1.010 s to 1.100 s, plus 240 zeros that open
  // the 1.110 s frame ahead of 240 real samples; the other 240 real samples wait for the flush to
  // pad them.
  std::vector<WantFrame> gapFrames{{1'000'000'000, false, 0.1f, 0.1f}};
  for (int i = 0; i < 10; ++i) {
    gapFrames.push_back({static_cast<std::uint64_t>(1'010'000'000 + i * 10 * kMs), true, 0, 0});
  }
  gapFrames.push_back({1'110'000'000, true, 0, 0.2f});  // 240 inserted zeros, then 240 real
  gapFrames.push_back({1'120'000'000, true, 0.2f, 0});  // the flush pads the rest

  // In the 40 s case the 200 pending samples are expected to end at 1 s + 200e9/48000 =
  // 1'004'166'666 (truncated), so the lateness is exactly 40 s. The flush pads 280 zeros into the
  // 1 s frame and moves the cursor to 1.010 s. What is left of the gap is still beyond 30 s, so
  // the timeline is placed at the batch's own position.
  const Case cases[] = {
      {"first batch sets the cursor; the next follows one frame later",
       Track::mic,
       {batch(480, kSecond, 0.1f), batch(480, 1'010'000'000, 0.2f)},
       {{1'000'000'000, false, 0.1f, 0.1f}, {1'010'000'000, false, 0.2f, 0.2f}},
       {}},
      {"1.5 ms late is appended back to back",
       Track::mic,
       {batch(480, kSecond, 0.1f), batch(480, 1'011'500'000, 0.2f)},
       {{1'000'000'000, false, 0.1f, 0.1f}, {1'010'000'000, false, 0.2f, 0.2f}},
       {}},
      {"105 ms late: the gap is filled and the frames holding any of it are flagged",
       Track::mic,
       {batch(480, kSecond, 0.1f), batch(480, 1'115'000'000, 0.2f), kFlush},
       gapFrames,
       {"mic: дыра 105 мс заполнена тишиной"}},
      {"40 s late with 200 pending: padded frame, then the timeline shifts",
       Track::mic,
       {batch(200, kSecond, 0.1f), batch(480, kSecond + 4'166'666 + 40 * kSecond, 0.2f)},
       {{1'000'000'000, true, 0.1f, 0}, {41'004'166'666, false, 0.2f, 0.2f}},
       {"mic: пропуск 40000 мс не заполняется тишиной (больше потолка 30 с) — сдвигаю шкалу"}},
      {"5 ms early: the front of the batch is cut",
       Track::mic,
       {batch(480, kSecond, 0.1f), batch(480, 1'005'000'000, 0.2f, 0.001f), kFlush},
       {{1'000'000'000, false, 0.1f, 0.1f}, {1'010'000'000, true, 0.2f + 0.24f, 0}},
       {"mic: перекрытие 5 мс отрезано"}},
      {"20 ms early: the whole batch is discarded",
       Track::mic,
       {batch(480, kSecond, 0.1f), batch(480, 990'000'000, 0.2f), kFlush},
       {{1'000'000'000, false, 0.1f, 0.1f}},
       {"mic: перекрытие 20 мс отрезано"}},
      {"system track: a 10 ms gap is 480 frames of two channels",
       Track::system,
       {batch(960, kSecond, 0.1f), batch(960, 1'020'000'000, 0.2f)},
       {{1'000'000'000, false, 0.1f, 0.1f},
        {1'010'000'000, true, 0, 0},
        {1'020'000'000, false, 0.2f, 0.2f}},
       {"system: дыра 10 мс заполнена тишиной"}},
      {"flush with nothing pending writes nothing",
       Track::mic,
       {batch(480, kSecond, 0.1f), kFlush, kFlush},
       {{1'000'000'000, false, 0.1f, 0.1f}},
       {}},
      {"flush of one pending sample pads 479 zeros",
       Track::mic,
       {batch(1, 500'000'000, 0.3f), kFlush},
       {{500'000'000, true, 0.3f, 0}},
       {}},
      {"a negative first position starts the timeline at 0",
       Track::mic,
       {batch(480, -5 * kMs, 0.1f), batch(480, 10 * kMs, 0.2f)},
       {{0, false, 0.1f, 0.1f}, {10'000'000, false, 0.2f, 0.2f}},
       {}},
      {"empty batches change nothing, not even the first position",
       Track::mic,
       {batch(0, 7 * kSecond, 0), batch(480, kSecond, 0.1f)},
       {{1'000'000'000, false, 0.1f, 0.1f}},
       {}},
      {"frames that complete together keep their own flags: only the first holds the gap",
       Track::mic,
       {batch(200, kSecond, 0.1f), batch(2000, 1'004'166'666 + 5 * kMs, 0.2f)},
       {{1'000'000'000, true, 0.1f, 0.2f},
        {1'010'000'000, false, 0.2f, 0.2f},
        {1'020'000'000, false, 0.2f, 0.2f},
        {1'030'000'000, false, 0.2f, 0.2f},
        {1'040'000'000, false, 0.2f, 0.2f}},
       {"mic: дыра 5 мс заполнена тишиной"}},
      {"frame steps are whole nanoseconds: 44 frames at 44.1 kHz",
       Track::mic,
       {batch(88, 0, 0.1f)},
       {{0, false, 0.1f, 0.1f}, {997'732, false, 0.1f, 0.1f}},
       {},
       44100,
       44},
  };
  // Held, the same steps must give the same frames: a hold changes when
  // frames are written, never what they hold or where they lie.
  for (const bool held : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (held ? " (held)" : ""));
      Rig rig(c.track, c.rate, c.frameSamples);
      // Held from before the first step, so every completed frame stays pending until release,
      // unless the pending samples fill batchLength_ first.
      if (held) rig.writer.hold();
      for (const Step& s : c.steps) {
        // All three fields are checked, so that a real batch with zero samples but a nonzero
        // position is still appended.
        if (s.samples == 0 && s.positionNs == 0 && s.start == 0) {
          rig.writer.flushPartialWithSilence();
        } else {
          rig.append(s.samples, s.positionNs, s.start, s.step);
        }
      }
      // Release writes the whole frames still held; a partial frame stays pending, which is why a
      // case without a flush may end with fewer frames than samples.
      if (held) rig.writer.release();
      const auto frames = rig.emitted();
      ASSERT_EQ(frames.size(), c.frames.size());
      for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].track, track::rawValue(c.track));
        // In the 44.1 kHz case, 44 sample frames last 44e9/44100 ≈ 997'732.4 ns, truncated to the
        // second frame's 997'732.
        EXPECT_EQ(frames[i].ptsNs, c.frames[i].ptsNs);
        EXPECT_EQ(frames[i].flags, c.frames[i].silence ? 1 : 0);
        EXPECT_EQ(frames[i].nframes, static_cast<std::uint32_t>(c.frameSamples));
        // In the 5 ms early case, 5 ms × 48 kHz = 240 samples are cut, so the kept part starts at
        // 0.2 + 240 × 0.001 = 0.44, and the flush pads the frame's last 240 samples with zeros.
        EXPECT_FLOAT_EQ(frames[i].samples.front(), c.frames[i].first);
        EXPECT_FLOAT_EQ(frames[i].samples.back(), c.frames[i].last);
      }
      EXPECT_EQ(rig.written(), c.lines);
      // emittedFrames counts sample frames, not frames on the pipe, so it must equal the decoded
      // frames times frameSamples; a discarded batch or an empty flush adds nothing.
      EXPECT_EQ(rig.writer.emittedFrames(),
                static_cast<std::int64_t>(frames.size()) * c.frameSamples);
    }
}

TEST(TrackWriter, FrameBytes) {
  Rig mic(Track::mic);
  mic.append(480, 0, 0.5f);
  // 480 mono floats are 1920 bytes, so a frame carries 20 bytes besides its samples; the stereo
  // frame is 3840 + 20 = 3860. The write sizes below are multiples of these two numbers.
  EXPECT_EQ(mic.frames.text().size(), 1940u);
  Rig system(Track::system);
  system.append(960, 0, 0.5f);
  EXPECT_EQ(system.frames.text().size(), 3860u);
}

TEST(TrackWriter, ToleranceAndCeilingBoundaries) {
  struct Case {
    std::int64_t deviationNs;  // of the second batch from where it was expected
    std::size_t insertedSamples;
    std::size_t keptSamples;  // of the second batch's 480
    std::vector<std::string> lines;
  };
  // The tolerance is strict, so exactly ±2 ms is appended as is. At 2'000'001 ns late, 2'000'001 ×
  // 48000 / 1e9 truncates to 96 inserted zeros; the same amount early cuts 96 samples and keeps
  // 384. Exactly 30 s fills 1'440'000 zeros. One nanosecond more finds nothing pending, because
  // the first 480 went out whole, so the timeline shifts instead.
  const Case cases[] = {
      {2'000'000, 0, 480, {}},
      {-2'000'000, 0, 480, {}},
      {2'000'001, 96, 480, {"mic: дыра 2 мс заполнена тишиной"}},
      {-2'000'001, 0, 384, {"mic: перекрытие 2 мс отрезано"}},
      {30 * kSecond, 1'440'000, 480, {"mic: дыра 30000 мс заполнена тишиной"}},
      {30 * kSecond + 1,
       0,
       480,
       {"mic: пропуск 30000 мс не заполняется тишиной (больше потолка 30 с) — сдвигаю шкалу"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviationNs);
    Rig rig(Track::mic);
    rig.append(480, 0, 0.1f);
    rig.append(480, 10 * kMs + c.deviationNs, 0.2f);
    rig.writer.flushPartialWithSilence();
    std::size_t zeros = 0;
    std::size_t kept = 0;
    for (const auto& f : rig.emitted()) {
      for (float s : f.samples) {
        // Zeros count both the inserted and the padded samples; 0.2 counts only the second batch's
        // survivors, because the first batch is 0.1.
        zeros += s == 0.0f;
        kept += s == 0.2f;
      }
    }
    // For example, 96 inserted + 480 kept = 576 samples, and 576 % 480 = 96, so the flush pads 384
    // zeros; the outer % 480 makes a whole-frame total such as 1'440'480 pad none.
    const std::size_t padding = (480 - (c.insertedSamples + c.keptSamples) % 480) % 480;
    EXPECT_EQ(zeros, c.insertedSamples + padding);
    EXPECT_EQ(kept, c.keptSamples);
    EXPECT_EQ(rig.written(), c.lines);
  }
}

TEST(TrackWriter, Levels) {
  struct Case {
    const char* name;
    Track track;
    std::vector<Step> steps;
    double rms;
  };
  std::vector<Step> square;
  // Alternating ±1 batches 10 ms apart join exactly, so nothing is inserted and every squared
  // sample is 1.
  for (int i = 0; i < 100; ++i) square.push_back(batch(480, i * 10 * kMs, i % 2 ? -1.0f : 1.0f));
  // The cut case keeps 240 samples of 1.0 after a 5 ms overlap, giving a mean square of (480 ×
  // 0.25 + 240) / 720. The -10 ms batch is 20 ms early; its 960-sample drop covers all 480
  // samples, so append returns before measuring anything.
  const Case cases[] = {
      {"a second of full-scale square wave", Track::mic, square, 1.0},
      {"nothing appended", Track::mic, {}, 0.0},
      {"inserted silence does not lower the level",
       Track::mic,
       {batch(480, 0, 0.5f), batch(480, 110 * kMs, 0.5f), kFlush},
       0.5},
      {"delivered zeros do",
       Track::mic,
       {batch(480, 0, 0.5f), batch(480, 10 * kMs, 0)},
       0.5 / std::sqrt(2.0)},
      {"the part of an early batch that is cut is not measured",
       Track::mic,
       {batch(480, 0, 0.5f), batch(480, 5 * kMs, 1.0f)},
       std::sqrt((480 * 0.25 + 240 * 1.0) / 720)},
      {"a discarded batch is not measured",
       Track::mic,
       {batch(480, 0, 0.5f), batch(480, -10 * kMs, 1.0f)},
       0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.track);
    for (const Step& s : c.steps) {
      // Only the sample count is tested here, because no level step is a zero-sample batch.
      if (s.samples == 0) {
        rig.writer.flushPartialWithSilence();
      } else {
        rig.append(s.samples, s.positionNs, s.start, s.step);
      }
    }
    const auto level = rig.writer.takeLevel();
    EXPECT_NEAR(level.rms, c.rms, 1e-12);
    // measurable carries the live flag, which this test never sets, so it stays at its initial
    // false.
    EXPECT_FALSE(level.measurable);
  }
}

TEST(TrackWriter, LevelPoolsChannelsAndStartsANewWindow) {
  Rig rig(Track::system);
  std::vector<float> leftOnly(960, 0.0f);
  // Even indices are the left channel; with channels pooled, half of the 960 samples are 1.0, so
  // the mean square is 0.5.
  for (std::size_t i = 0; i < leftOnly.size(); i += 2) leftOnly[i] = 1.0f;
  rig.writer.append(leftOnly, 0);
  rig.writer.setLive(true);
  auto level = rig.writer.takeLevel();
  EXPECT_NEAR(level.rms, std::sqrt(0.5), 1e-12);
  EXPECT_TRUE(level.measurable);
  // The previous call reset the window; with no samples since, the zero count yields an rms of 0
  // instead of a division, while the live flag persists.
  level = rig.writer.takeLevel();
  EXPECT_EQ(level.rms, 0.0);
  EXPECT_TRUE(level.measurable);
  rig.writer.setLive(false);
  EXPECT_FALSE(rig.writer.takeLevel().measurable);
}

TEST(TrackWriter, GapAndOverlapLinesAreThrottledPerKeyInVirtualTime) {
  dispatch::VirtualTime vt;
  Rig mic(Track::mic);
  // The expected position is the cursor plus the pending duration. On the mono track, pending
  // samples are sample frames: 240 pending after a 5 ms cut give 240e9/48000 = 5 ms, matching the
  // writer's nsFor(240).
  auto next = [&](std::int64_t deviationNs) {
    const std::int64_t expected =
        mic.writer.cursorNs() +
        static_cast<std::int64_t>(mic.writer.pendingSamples()) * kSecond / 48000;
    mic.append(480, expected + deviationNs, 0.5f);
  };
  next(0);
  next(50 * kMs);  // gap line
  next(-5 * kMs);  // overlap line: another key
  // The throttle key is the line kind plus the track name, so gap and overlap lines are suppressed
  // separately, each for kLineInterval (5 s).
  next(60 * kMs);  // suppressed: same key within 5 s
  vt.fastForwardBy(std::chrono::milliseconds(4999));
  next(70 * kMs);  // still suppressed
  next(-6 * kMs);  // suppressed
  vt.fastForwardBy(std::chrono::milliseconds(1));
  // 4999 + 1 ms puts the clock exactly 5 s after the first gap line, which lets the gap key
  // through again.
  next(80 * kMs);      // 5 s after the first gap line
  // Shift lines go through log(), not throttled(). The samples still pending here are padded
  // first, and what remains of the gap still exceeds the ceiling.
  next(40 * kSecond);  // shift lines are never throttled
  next(41 * kSecond);
  // The system track's keys are its own.
  TrackWriter sharing(Track::system, 48000, 480, mic.sink, mic.diag);
  std::vector<float> stereo(960, 0.5f);
  sharing.append(stereo, 0);
  sharing.append(stereo, 10 * kMs + 50 * kMs);
  EXPECT_EQ(mic.written(),
            (std::vector<std::string>{
                "mic: дыра 50 мс заполнена тишиной",
                "mic: перекрытие 5 мс отрезано",
                "mic: дыра 80 мс заполнена тишиной",
                "mic: пропуск 40000 мс не заполняется тишиной (больше потолка 30 с) — "
                "сдвигаю шкалу",
                "mic: пропуск 41000 мс не заполняется тишиной (больше потолка 30 с) — "
                "сдвигаю шкалу",
                "system: дыра 50 мс заполнена тишиной",
            }));
}

TEST(TrackWriter, ShiftPlacesTheTimelineAtTheBatchAndKeepsEveryRealSample) {
  // A stall beyond the ceiling, then the source carries on at its own pace:
  // the batch after the stall and the one after it are both kept whole.
  struct Case {
    const char* name;
    Track track;
    std::size_t pendingFrames;  // sample frames pending when the stall starts
  };
  const Case cases[] = {
      {"200 pending on the microphone", Track::mic, 200},
      {"one pending on the microphone", Track::mic, 1},
      {"nothing pending", Track::mic, 0},
      {"200 pending on system audio", Track::system, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.track);
    const std::size_t channels = static_cast<std::size_t>(track::channels(c.track));
    const std::int64_t stall = 40 * kSecond;
    rig.append(480 * channels, 0, 0.1f);
    if (c.pendingFrames > 0) rig.append(c.pendingFrames * channels, 10 * kMs, 0.1f);
    // With 200 pending, 200e9/48000 truncates to 4'166'666 ns, the same as the writer's nsFor, so
    // resume lies exactly 40 s past the expected position.
    const std::int64_t resume =
        10 * kMs + static_cast<std::int64_t>(c.pendingFrames) * kSecond / 48000 + stall;
    rig.append(480 * channels, resume, 0.2f);
    rig.append(480 * channels, resume + 10 * kMs, 0.3f);
    rig.writer.flushPartialWithSilence();

    std::size_t first = 0, second = 0;
    std::vector<std::uint64_t> realPts;
    for (const auto& f : rig.emitted()) {
      for (float s : f.samples) {
        first += s == 0.2f;
        second += s == 0.3f;
      }
      // After a shift the batch opens a new frame, so the first frame starting with 0.2 carries
      // the shift position; the padded frame before it holds only 0.1 and zeros.
      if (f.samples.front() == 0.2f) realPts.push_back(f.ptsNs);
    }
    EXPECT_EQ(first, 480 * channels);
    EXPECT_EQ(second, 480 * channels);
    ASSERT_FALSE(realPts.empty());
    EXPECT_EQ(realPts.front(), static_cast<std::uint64_t>(resume));
    EXPECT_EQ(
        rig.written(),
        (std::vector<std::string>{std::string(track::name(c.track)) +
                                  ": пропуск 40000 мс не заполняется тишиной (больше потолка 30 "
                                  "с) — сдвигаю шкалу"}));
  }
}

// The positions of the frames a sink writes, read from the headers of its
// gathered writes; the samples go nowhere.
struct StampReader {
  FDWriter::SystemCalls calls() {
    // Each even part is read as a frame header, with a 64-bit position at bytes 8 to 15. Returning
    // the summed lengths reports every byte as written, so nothing reaches a descriptor and fd -1
    // is never used.
    return FDWriter::SystemCalls{[this](int, const struct iovec* parts, int count) {
                                   ssize_t total = 0;
                                   for (int i = 0; i < count; ++i) {
                                     const auto* bytes =
                                         static_cast<const unsigned char*>(parts[i].iov_base);
                                     if (i % 2 == 0) {
                                       std::uint64_t pts = 0;
                                       std::memcpy(&pts, bytes + 8, 8);
                                       stamps.push_back(pts);
                                     }
                                     total += static_cast<ssize_t>(parts[i].iov_len);
                                   }
                                   return total;
                                 },
                                 FDWriter::SystemCalls::real().poll};
  }
  std::vector<std::uint64_t> stamps;
};

TEST(TrackWriter, FractionalRateKeepsEverySampleOverTenMinutes) {
  // Batches stamped at the rate the converter really produces, as the
  // resampler stamps them: ten minutes of them join back to back, with no
  // sample inserted or cut, and every frame lies one whole-rate step after
  // the one before (the step the "ready" event's rate gives).
  const double rates[] = {44100.5, 47999.9, 8000.25, 48000};
  for (double rate : rates) {
    SCOPED_TRACE(rate);
    StampReader reader;
    CapturedFd lines;
    // rate/100 rounded gives 441 at 44100.5 Hz, 480 at 47999.9 Hz and 80 at 8000.25 Hz, frames of
    // about 10 ms.
    const auto frameSamples = static_cast<std::int64_t>(std::llround(rate / 100));
    TrackWriter writer(Track::mic, rate, frameSamples,
                       std::make_shared<FrameSink>(-1, reader.calls()),
                       std::make_shared<DiagnosticChannel>(lines.fd()));
    const std::vector<float> samples(1024, 0.5f);
    std::int64_t fed = 0;
    while (static_cast<double>(fed) < 600 * rate) {
      const auto position = std::llround(static_cast<double>(fed) * 1e9 / rate);
      writer.append(samples, position);
      fed += static_cast<std::int64_t>(samples.size());
    }
    // Nothing inserted or cut means every fed sample is either emitted or pending.
    EXPECT_EQ(writer.emittedFrames() + static_cast<std::int64_t>(writer.pendingSamples()), fed);
    EXPECT_EQ(diagnosticLines(lines.text()), std::vector<std::string>{});
    EXPECT_EQ(writer.rate(), static_cast<std::int64_t>(rate));
    // The step is 441e9/44100 = 10'000'000 ns at 44100.5 Hz, although the exact frame duration
    // there is about 9'999'887 ns. At 47999.9 Hz it is 480e9/47999, truncated to 10'000'208.
    const auto step = static_cast<std::uint64_t>(frameSamples * kSecond / writer.rate());
    std::size_t offStep = 0;
    for (std::size_t i = 1; i < reader.stamps.size(); ++i) {
      offStep += reader.stamps[i] - reader.stamps[i - 1] != step;
    }
    EXPECT_EQ(offStep, 0u);
  }
}

TEST(TrackWriter, AGapJustBeyondTheCeilingShowsAsAShiftOrIsFilled) {
  // With 200 samples pending, a batch late by a little more than the
  // ceiling: the padded frame covers part of the gap, and the reader must
  // see either unbroken frames (the rest filled) or a jump beyond the
  // ceiling (a shift), never a plain gap. Every real sample is kept.
  const std::int64_t lateness[] = {30 * kSecond - kMs,      30 * kSecond,
                                   30 * kSecond + 2 * kMs,  30 * kSecond + 6 * kMs,
                                   30 * kSecond + 20 * kMs, 40 * kSecond};
  for (const std::int64_t late : lateness) {
    SCOPED_TRACE(late);
    StampReader reader;
    CapturedFd lines;
    TrackWriter writer(Track::mic, 48000, 480, std::make_shared<FrameSink>(-1, reader.calls()),
                       std::make_shared<DiagnosticChannel>(lines.fd()));
    writer.append(std::vector<float>(680, 0.1f), 0);
    // The expected position is 10 ms + nsFor(200) = 14'166'666, the same as 680e9/48000 truncated,
    // so late is exactly the deviation.
    writer.append(std::vector<float>(480, 0.2f), 680 * kSecond / 48000 + late);
    writer.flushPartialWithSilence();
    // At 30 s + 6 ms the 200 pending samples are padded, moving the cursor to 20 ms. The remaining
    // 30'000'166'666 ns exceeds the ceiling, so the shift lands at 30'020'166'666, a jump of
    // 30'000'166'666 beyond one step. At 30 s + 2 ms the remainder, 29'996'166'666 ns, is filled
    // instead.
    ASSERT_GE(reader.stamps.size(), 3u);
    for (std::size_t i = 1; i < reader.stamps.size(); ++i) {
      const auto jump =
          static_cast<std::int64_t>(reader.stamps[i] - reader.stamps[i - 1]) - 10 * kMs;
      EXPECT_TRUE(jump == 0 || jump > TrackWriter::maxSilenceFillNs)
          << "frame " << i << ": " << jump;
    }
    EXPECT_EQ(writer.pendingSamples(), 0u);
  }
}

// The writer's system calls on the frame pipe, forwarded to the real
// descriptor, with the bytes each one took.
struct WatchedSink {
  WatchedSink()
      : sink(std::make_shared<FrameSink>(
            frames.fd(),
            FDWriter::SystemCalls{[this](int fd, const struct iovec* parts, int count) {
                                    // Forwards to the real writev and records only positive
                                    // results, one entry per system call.
                                    const ssize_t n = ::writev(fd, parts, count);
                                    if (n > 0) writes.push_back(static_cast<std::size_t>(n));
                                    return n;
                                  },
                                  FDWriter::SystemCalls::real().poll})) {}
  CapturedFd frames;
  CapturedFd lines;
  std::vector<std::size_t> writes;
  std::shared_ptr<FrameSink> sink;
};

TEST(TrackWriter, FramesThatCompleteTogetherGoOutInOneWrite) {
  // A 4096-frame tap buffer at 44.1 kHz becomes 4458 samples at 48 kHz:
  // nine frames in one write, the rest pending.
  WatchedSink watched;
  TrackWriter writer(Track::mic, 48000, 480, watched.sink,
                     std::make_shared<DiagnosticChannel>(watched.lines.fd()));
  writer.append(std::vector<float>(4458, 0.25f), 0);
  // With nothing pending and no hold, the nine whole frames (4320 samples) go out in one
  // writeFrames call, since 9 is below the 32-frame batch limit; the remaining 138 samples wait in
  // pending.
  EXPECT_EQ(watched.writes, std::vector<std::size_t>{9 * 1940});
  EXPECT_EQ(writer.pendingSamples(), 4458u - 9 * 480);
  const auto frames = decodeFrames(watched.frames.text());
  ASSERT_EQ(frames.size(), 9u);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].ptsNs, i * 10 * kMs);
}

TEST(TrackWriter, HeldBuffersGoOutInOneWriteOfWholeFrames) {
  // Nine 512-frame stereo cycles, one output job's worth: held, they make
  // one write of nine frames, and the partial frame stays pending.
  WatchedSink watched;
  TrackWriter writer(Track::system, 48000, 480, watched.sink,
                     std::make_shared<DiagnosticChannel>(watched.lines.fd()));
  writer.hold();
  for (std::int64_t i = 0; i < 9; ++i) {
    writer.append(std::vector<float>(1024, 0.25f), i * 512 * kSecond / 48000);
  }
  // The nine appends total 9216 samples, below the stereo batchLength_ of 32 × 960 = 30720, so
  // pending never fills and nothing is written before release.
  EXPECT_TRUE(watched.writes.empty());
  writer.release();
  EXPECT_EQ(watched.writes, std::vector<std::size_t>{9 * 3860});
  // Release writes 9 frames (8640 samples); the remaining 576 samples are 2 × (4608 − 4320).
  EXPECT_EQ(writer.pendingSamples(), 2u * (9 * 512 - 9 * 480));
}

TEST(TrackWriter, LongGapIsWrittenInBoundedPiecesOfWholeFrames) {
  // Thirty seconds of inserted silence are cut and written piece by piece;
  // nothing is left pending and every write carries whole frames.
  WatchedSink watched;
  TrackWriter writer(Track::system, 48000, 480, watched.sink,
                     std::make_shared<DiagnosticChannel>(watched.lines.fd()));
  std::vector<float> stereo(960, 0.5f);
  writer.append(stereo, 0);
  // Exactly 30 s late is filled rather than shifted: 1'440'000 stereo frames of zeros. They are
  // taken in pieces of at most 30720 samples, so each write carries at most 32 frames, and the
  // total is 1 + 3000 + 1 = 3002 frames.
  writer.append(stereo, 10 * kMs + 30 * kSecond);
  EXPECT_EQ(writer.pendingSamples(), 0u);
  EXPECT_EQ(writer.emittedFrames(), 480 + 48000 * 30 + 480);
  // The cursor advances by frameStepNs_, which is 10 ms per frame, so 3002 frames give 30.02 s.
  EXPECT_EQ(writer.cursorNs(), 30 * kSecond + 20 * kMs);
  EXPECT_GT(watched.writes.size(), 2u);
  std::size_t total = 0;
  for (std::size_t bytes : watched.writes) {
    EXPECT_EQ(bytes % 3860, 0u);
    total += bytes;
  }
  EXPECT_EQ(total, 3002u * 3860);
}

}  // namespace

namespace {

TEST(TrackWriter, LevelsAndLiveFromAnotherThread) {
  // The output queue appends while the level report reads and the sources
  // flip the live flag from their own threads. Every sample is 1.0, so each
  // window that saw samples reads exactly 1.0.
  Rig rig(Track::mic);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const auto level = rig.writer.takeLevel();
      // With every sample 1.0, the sum of squares equals the count exactly, so the root is 1.
      // Because the lock updates both together, no window reads one without the other, and an
      // empty window reads 0.
      EXPECT_TRUE(level.rms == 0.0 || level.rms == 1.0) << level.rms;
      rig.writer.setLive(!rig.writer.live());
    }
  });
  for (int i = 0; i < 2000; ++i) rig.append(480, i * 10 * kMs, 1.0f);
  done.store(true);
  reader.join();
  // 2000 batches 10 ms apart join without gaps, so 2000 × 480 sample frames are emitted.
  EXPECT_EQ(rig.writer.emittedFrames(), 2000 * 480);
}

}  // namespace
