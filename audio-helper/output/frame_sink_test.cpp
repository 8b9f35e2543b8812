/*
 * Tests the frame sink: the byte layout of single frames and of batches, and a direct sink's
 * report of a reader that has gone. It also tests a spooled sink whose pipe is kept full, so that
 * frames pile up in the spool and are then dropped whole. Each drop is reported per track, either
 * when a later frame of that track fits or from `finish`. The written bytes are checked by parsing
 * the headers back out of the pipe. The track codes, names and channel counts are checked as well.
 */
#include "audio-helper/output/frame_sink.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/output/test_pipe.h"

namespace {

using testing_support::IgnoredSigpipe;
using testing_support::TestPipe;

// Headers are spelled out byte by byte with this; values above 127 keep their low eight bits as a
// char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The positions of the frames in `bytes`, which must be whole frames.
std::vector<std::uint64_t> framePositions(const std::string& bytes) {
  std::vector<std::uint64_t> stamps;
  std::size_t at = 0;
  // Walks the bytes header by header, taking ptsNs at offset 8 and nframes at offset 16. It then
  // skips the payload, one float per sample frame for track code 0 and two otherwise; for example,
  // 480 system frames take 20 + 480 x 8 = 3860 bytes.
  while (at + FrameSink::kHeaderBytes <= bytes.size()) {
    EXPECT_EQ(bytes.substr(at, 4), "OAF1");
    std::uint64_t pts = 0;
    std::uint32_t nframes = 0;
    std::memcpy(&pts, bytes.data() + at + 8, 8);
    std::memcpy(&nframes, bytes.data() + at + 16, 4);
    stamps.push_back(pts);
    at += FrameSink::kHeaderBytes + nframes * 4 * (bytes[at + 4] == 0 ? 1 : 2);
  }
  // A trailing partial frame leaves `at` short of the end, and the check fails here.
  EXPECT_EQ(at, bytes.size());
  return stamps;
}

TEST(TrackTest, CodesNamesAndChannels) {
  EXPECT_EQ(track::fromRaw(0), Track::mic);
  EXPECT_EQ(track::fromRaw(1), Track::system);
  EXPECT_EQ(track::fromRaw(2), std::nullopt);
  EXPECT_EQ(track::fromRaw(255), std::nullopt);
  EXPECT_EQ(track::name(Track::mic), "mic");
  EXPECT_EQ(track::name(Track::system), "system");
  EXPECT_EQ(track::channels(Track::mic), 1);
  EXPECT_EQ(track::channels(Track::system), 2);
  EXPECT_EQ(track::rawValue(Track::system), 1);
  EXPECT_EQ(track::allCases[0], Track::mic);
  EXPECT_EQ(track::allCases[1], Track::system);
}

struct FrameCase {
  const char* name;
  Track track;
  std::uint64_t ptsNs;
  std::uint32_t nframes;
  bool silenceFill;
  std::size_t frameBytes;
  std::string header;
};

TEST(FrameSinkTest, WritesHeaderThenSamples) {
  // 10,000,000 is 0x989680, written low byte first as 80 96 98 00 00 00 00 00, and 480 is 0x1E0,
  // written as E0 01 00 00. A frame takes 20 + 480 x 4 x channels bytes: 1940 for mic and 3860 for
  // system.
  const std::vector<FrameCase> cases = {
      {"mic frame, 480 samples", Track::mic, 10'000'000, 480, false, 1940,
       bytes({'O', 'A', 'F', '1', 0, 0, 0, 0, 0x80, 0x96, 0x98, 0, 0, 0, 0, 0, 0xE0, 0x01, 0, 0})},
      {"system frame, 480 samples, inserted silence", Track::system, 0, 480, true, 3860,
       bytes({'O', 'A', 'F', '1', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x01, 0, 0})},
      {"every byte of the time stamp and length", Track::mic, 0x0102030405060708ull, 0x0A0B0C0Du,
       false, 20 + 4 * 0x0A0B0C0Du,
       bytes({'O', 'A', 'F', '1', 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third case would need 4 x 0x0A0B0C0D payload bytes. The header carries the nframes
    // argument whatever the payload, so an empty payload still tests every byte of it.
    if (c.frameBytes > 100000) {
      // Too large to build: check only the header, with an empty payload.
      TestPipe pipe;
      FrameSink sink(pipe.writeEnd());
      EXPECT_TRUE(sink.emit(c.track, c.ptsNs, c.nframes, c.silenceFill, nullptr, 0));
      EXPECT_EQ(pipe.available(), c.header);
      continue;
    }
    // Every sample is distinct, so a shifted or reordered payload fails the memcmp.
    std::vector<float> samples(c.nframes * track::channels(c.track));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(i) * 0.001f - 0.2f;
    const std::size_t payloadBytes = samples.size() * sizeof(float);
    TestPipe pipe;
    FrameSink sink(pipe.writeEnd());
    EXPECT_TRUE(
        sink.emit(c.track, c.ptsNs, c.nframes, c.silenceFill, samples.data(), payloadBytes));
    const std::string written = pipe.available();
    ASSERT_EQ(written.size(), c.frameBytes);
    EXPECT_EQ(written.substr(0, FrameSink::kHeaderBytes), c.header);
    EXPECT_EQ(std::memcmp(written.data() + FrameSink::kHeaderBytes, samples.data(), payloadBytes),
              0);
    EXPECT_FALSE(sink.isBroken());
  }
}

TEST(FrameSinkTest, BatchWritesTheSameBytesAsSingleFramesAndEmptiesItself) {
  // Three frames of two tracks, one of them flagged, with payloads taken
  // from one array: as a batch and one by one, byte for byte the same.
  std::vector<float> samples(3 * 960);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  struct Frame {
    Track track;
    std::uint64_t ptsNs;
    bool silence;
    const float* payload;
    std::size_t bytes;
  };
  // The second mic payload starts 480 floats in, and the system payload 960 floats in with 960
  // floats (480 stereo frames). The three share one array without overlapping.
  const Frame frames[] = {
      {Track::mic, 0, false, samples.data(), 480 * 4},
      {Track::mic, 10'000'000, true, samples.data() + 480, 480 * 4},
      {Track::system, 10'000'000, false, samples.data() + 960, 960 * 4},
  };
  TestPipe single;
  FrameSink one(single.writeEnd());
  for (const Frame& f : frames) {
    EXPECT_TRUE(one.emit(f.track, f.ptsNs, 480, f.silence, f.payload, f.bytes));
  }
  TestPipe batched;
  FrameSink all(batched.writeEnd());
  FrameBatch batch;
  for (const Frame& f : frames) batch.add(f.track, f.ptsNs, 480, f.silence, f.payload, f.bytes);
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_TRUE(all.emit(batch));
  // `emit` clears the batch, so the same batch can be refilled; here it is emitted again while
  // empty.
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batched.available(), single.available());
  // An empty batch writes nothing and reports the pipe's health.
  EXPECT_TRUE(all.emit(batch));
  EXPECT_EQ(batched.available(), "");
}

TEST(FrameSinkTest, ReportsAGoneReaderAndStaysBroken) {
  // Without this, the write to a pipe whose read end is closed would end the test process; here it
  // fails with EPIPE and `emit` returns false.
  IgnoredSigpipe sigpipe;
  TestPipe pipe;
  FrameSink sink(pipe.writeEnd());
  const std::vector<float> samples(480, 0.5f);
  EXPECT_TRUE(sink.emit(Track::mic, 0, 480, false, samples.data(), samples.size() * 4));
  pipe.closeRead();
  EXPECT_FALSE(sink.emit(Track::mic, 10'000'000, 480, false, samples.data(), samples.size() * 4));
  EXPECT_TRUE(sink.isBroken());
  // Once the sink is broken, even a frame with no payload fails.
  EXPECT_FALSE(sink.emit(Track::mic, 20'000'000, 0, false, nullptr, 0));
}

// With both sources quiet nothing is written, and the stop on a gone reader
// must not wait for the next frame.
TEST(FrameSinkTest, ReportsAReaderThatWentAwayBeforeAnyWrite) {
  TestPipe pipe;
  FrameSink sink(pipe.writeEnd());
  EXPECT_FALSE(sink.isBroken());
  pipe.closeRead();
  // `isBroken` also asks `readerGone`, so a closed reader shows up without any write.
  EXPECT_TRUE(sink.isBroken());
}

// A spooled sink whose reader takes nothing until told, and the drop
// reports it makes.
struct SpooledRig {
  // Members initialize in declaration order (pipe, held, reports, sink), so the pipe is already
  // full when the sink starts. Every emitted frame therefore stays in the spool until `readFrames`
  // takes the filler. Reports are recorded on the emitting thread.
  explicit SpooledRig(std::size_t boundBytes)
      : held(pipe.fill()),
        sink(pipe.writeEnd(), FrameSink::Spool{boundBytes, false, [this](const DroppedFrames& d) {
                                                 reports.push_back(d);
                                               }}) {}
  bool mic(std::uint64_t ptsNs) {
    return sink.emit(Track::mic, ptsNs, 480, false, samples.data(), 480 * 4);
  }
  bool system(std::uint64_t ptsNs) {
    return sink.emit(Track::system, ptsNs, 480, false, samples.data(), 960 * 4);
  }
  // Reads what was written: the filling, then `bytes` of frames.
  void readFrames(std::size_t bytes) {
    // The filler sits ahead of every frame on the pipe, so it is read once, together with the
    // first frames.
    pipe.readExactly(held + bytes);
    held = 0;
  }
  void awaitEmptySpool() { sink.spool()->awaitWritten(); }

  TestPipe pipe;
  std::size_t held;
  std::vector<DroppedFrames> reports;
  FrameSink sink;
  std::vector<float> samples = std::vector<float>(960, 0.5f);
};

TEST(FrameSinkTest, AFullSpoolDropsWholeFramesAndReportsEachEpisodeOncePerTrack) {
  // Room for four microphone frames, or two and a system frame.
  SpooledRig rig(4 * 1940 + 1920);
  // The frames at 40 and 50 ms do not fit and open the mic episode; the system frame then opens
  // its own.
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(rig.mic(i * 10'000'000), i < 4);
  EXPECT_FALSE(rig.system(0));
  EXPECT_TRUE(rig.reports.empty());  // the episodes are still open
  // Reading the filler and the four spooled frames, then waiting for the spool to empty, makes
  // room again.
  rig.readFrames(4 * 1940);
  rig.awaitEmptySpool();
  // This frame fits and closes the mic episode, reporting 2 frames from 40 to 50 ms. The system
  // frame after it closes an episode of 1 frame at 0.
  EXPECT_TRUE(rig.mic(60'000'000));
  EXPECT_TRUE(rig.system(10'000'000));
  EXPECT_TRUE(rig.mic(70'000'000));
  EXPECT_EQ(rig.reports, (std::vector<DroppedFrames>{{Track::mic, 2, 40'000'000, 50'000'000},
                                                     {Track::system, 1, 0, 0}}));
  // What was spooled arrives whole and in order, and the stop has nothing
  // more to report.
  std::thread reader([&] {
    const auto frames = framePositions(rig.pipe.readExactly(1940 + 3860 + 1940));
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{60'000'000, 10'000'000, 70'000'000}));
  });
  // Both episodes are closed and the spool drains to the other thread's reads, so nothing is lost.
  EXPECT_TRUE(rig.sink.finish(std::chrono::seconds(10)).empty());
  reader.join();
}

TEST(FrameSinkTest, AStopOnAStalledReaderReportsTheSpooledAndTheDroppedFramesAsOneRun) {
  // Declared before the rig, so it outlives it: the drain thread's write after `closeRead` fails
  // with EPIPE and does not raise SIGPIPE.
  IgnoredSigpipe sigpipe;
  // The bound, 5820, holds three mic frames. The frames at 0, 10 and 20 ms stay spooled behind the
  // filler, and those at 30 and 40 ms are dropped.
  SpooledRig rig(3 * 1940);
  for (std::uint64_t i = 0; i < 5; ++i) (void)rig.mic(i * 10'000'000);
  // The full pipe allows no progress, so `finish` gives up after 50 ms. It joins the three spooled
  // frames and the open episode's two into one run of 5 frames, from 0 to 40 ms.
  const auto lost = rig.sink.finish(std::chrono::milliseconds(50));
  EXPECT_EQ(lost, (std::vector<DroppedFrames>{{Track::mic, 5, 0, 40'000'000}}));
  // No fitting frame ever closed the episode, so `onDropped` never ran and `finish` returns the
  // run instead.
  EXPECT_TRUE(rig.reports.empty());
  rig.pipe.closeRead();  // lets the drain thread end
}

}  // namespace
