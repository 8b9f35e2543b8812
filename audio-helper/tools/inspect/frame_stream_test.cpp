/*
 * Checks checkStream and StreamCheck against streams built by hand. A table of crafted streams
 * gives each one the exact list of fault kinds it must yield, in order; later tests check the
 * offset, track and size a gap fault reports, the per-track totals, and that the verdict stays the
 * same however the bytes are split when fed. Every stream comes from frame(), so each case is a
 * well-formed stream with one byte or one timestamp changed.
 */
#include "audio-helper/tools/inspect/frame_stream.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace inspect {
namespace {

using Bytes = std::vector<unsigned char>;
using Kind = FormatFault::Kind;

// 48 kHz, 480 samples per frame: 10 ms apart.
constexpr double kRate = 48000;
// Nanoseconds, the unit of every pts in these streams.
constexpr std::uint64_t kStep = 10'000'000;

// One frame laid out by hand, byte by byte, the way the pipe carries it.
Bytes frame(std::uint8_t track, std::uint64_t pts, std::uint8_t flags = 0,
            std::uint32_t nframes = 480, float value = 0.25f) {
  // The header is the magic, the track byte, the flag byte and two zero reserved bytes, then the
  // pts in 8 bytes and the frame count in 4, least significant byte first: 20 bytes in all.
  // Samples follow as floats in the host's byte order, two per sample frame on track 1, so a
  // 480-frame track-0 frame is 20 + 1920 = 1940 bytes and a track-1 frame is 3860.
  Bytes b{'O', 'A', 'F', '1', track, flags, 0, 0};
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(pts >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(nframes >> (8 * i)));
  const std::size_t count = static_cast<std::size_t>(nframes) * (track == 1 ? 2 : 1);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char raw[4];
    std::memcpy(raw, &value, 4);
    b.insert(b.end(), raw, raw + 4);
  }
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Takes the frame by value, so the caller's copy is left as built; offsets 0, 4, 5 and 7 hit the
// magic, the track, the flags and the second reserved byte.
Bytes withByte(Bytes b, std::size_t at, unsigned char value) {
  b[at] = value;
  return b;
}

struct Case {
  const char* label;
  Bytes stream;
  std::vector<Kind> faults;
};

TEST(StreamCheck, JudgesCraftedStreams) {
  // Flag 1 on the last frame is the bit the summary test counts as silence, so setting it must not
  // fault.
  const Bytes good = join({frame(0, 0), frame(1, 0), frame(0, kStep), frame(1, kStep, 1)});
  Bytes truncated = good;
  // Seven bytes short ends the stream inside the last frame's samples.
  truncated.resize(truncated.size() - 7);
  Bytes headerOnly = join({frame(0, 0)});
  // Keeps 12 of the 20 header bytes: the magic, track, flags, reserved bytes and half the pts.
  headerOnly.resize(12);
  const std::vector<Case> cases = {
      {"good: both tracks interleaved, one frame apart", good, {}},
      {"empty stream", {}, {}},
      {"truncated inside the payload", truncated, {Kind::truncated}},
      {"truncated inside the header", headerOnly, {Kind::truncated}},
      {"bad magic", join({frame(0, 0), withByte(frame(0, kStep), 0, 'X')}), {Kind::badMagic}},
      {"unknown track", join({withByte(frame(0, 0), 4, 2)}), {Kind::unknownTrack}},
      {"unknown flag bit", join({withByte(frame(0, 0), 5, 2)}), {Kind::badFlags}},
      {"reserved not zero", join({withByte(frame(1, 0), 7, 1)}), {Kind::badReserved}},
      {"gap of one frame", join({frame(0, 0), frame(0, 2 * kStep)}), {Kind::timelineGap}},
      {"overlap of half a frame",
       join({frame(0, 0), frame(0, kStep / 2)}),
       {Kind::timelineOverlap}},
      {"same pts twice", join({frame(1, kStep), frame(1, kStep)}), {Kind::timelineOverlap}},
      {"shift beyond the fill ceiling is allowed",
       join({frame(0, 0), frame(0, 45'000'000'000)}),
       {}},
      {"a position a day and a frame from the start",
       join({frame(0, 0), frame(0, kLongestRunNs + kStep)}),
       {Kind::positionOutOfRange}},
      {"a first position of 1e15 ns",
       join({frame(1, 1'000'000'000'000'000)}),
       {Kind::positionOutOfRange}},
      {"frame length changes",
       join({frame(0, 0), frame(0, kStep, 0, 240)}),
       {Kind::frameLengthChanged}},
  };
  // Kinds are compared as an ordered list, so an extra fault or a fault of another kind fails the
  // case; keepsFormat must be true exactly when no fault is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const StreamReport report = checkStream(c.stream, kRate);
    std::vector<Kind> kinds;
    for (const auto& f : report.faults) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, c.faults);
    EXPECT_EQ(report.keepsFormat(), c.faults.empty());
  }
}

TEST(StreamCheck, FaultsNameTheirFrameAndTrack) {
  const Bytes stream = join({frame(1, 0), frame(0, 0), frame(1, 3 * kStep)});
  const StreamReport report = checkStream(stream, kRate);
  ASSERT_EQ(report.faults.size(), 1u);
  // The offset is where the faulty frame starts, after a 3860-byte system frame and a 1940-byte
  // mic frame. The system track jumps from 0 to 3 * kStep where kStep was due, so it is 2 * kStep
  // late.
  EXPECT_EQ(report.faults[0].offset, 3860u + 1940u);
  EXPECT_EQ(report.faults[0].track, Track::system);
  EXPECT_EQ(report.faults[0].deltaNs, static_cast<std::int64_t>(2 * kStep));
  EXPECT_EQ(report.faults[0].describe(),
            "gap in the timeline at byte 5800 (system): 20000000 ns off");
}

TEST(StreamCheck, SummarisesEachTrack) {
  const Bytes stream = join({frame(0, 0, 0, 480, 0.5f), frame(0, kStep, 1, 480, 0.0f),
                             frame(0, 3 * kStep, 0, 480, -0.5f), frame(1, 0)});
  const StreamReport report = checkStream(stream, kRate);
  const TrackSummary& mic = report.tracks.at(Track::mic);
  EXPECT_EQ(mic.frames, 3);
  // 1440 is three frames of 480. The RMS counts 0.25 twice, for the frames at plus and minus 0.5,
  // over all three frames including the silent one. The duration of 0.03 s counts samples, not the
  // 0.04 s from the first pts to the last frame's end.
  EXPECT_EQ(mic.sampleFrames, 1440);
  EXPECT_EQ(mic.silenceFrames, 1);
  EXPECT_EQ(mic.gaps, 1);
  EXPECT_EQ(mic.gapNs, static_cast<std::int64_t>(kStep));
  EXPECT_FLOAT_EQ(mic.peak, 0.5f);
  EXPECT_NEAR(mic.rms(), std::sqrt(0.25 * 2 / 3), 1e-9);
  EXPECT_NEAR(mic.durationSeconds(kRate), 0.03, 1e-12);
  // samples counts single values: 480 frames on the two-value system track make 960.
  EXPECT_EQ(report.tracks.at(Track::system).samples, 960);
}

// The helper's pipe delivers frames in pieces of any size; the verdict must
// not depend on where the pieces were cut.
TEST(StreamCheck, ReadsStreamsFedInPiecesOfAnySize) {
  const Bytes stream = join({frame(0, 0), frame(1, 0), frame(0, kStep), frame(1, 2 * kStep)});
  // 1939 cuts one byte before the end of the first frame, and 100000 is larger than the whole
  // 11600-byte stream, so that case feeds it in one call; the last piece is clipped to what
  // remains.
  for (std::size_t piece : {1u, 7u, 20u, 1939u, 100000u}) {
    SCOPED_TRACE(piece);
    StreamCheck check(kRate);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      check.feed(
          std::span<const unsigned char>(stream).subspan(at, std::min(piece, stream.size() - at)));
    }
    check.finish();
    ASSERT_EQ(check.report().faults.size(), 1u);
    EXPECT_EQ(check.report().faults[0].kind, Kind::timelineGap);
    EXPECT_EQ(check.report().tracks.at(Track::system).frames, 2);
  }
}

}  // namespace
}  // namespace inspect
