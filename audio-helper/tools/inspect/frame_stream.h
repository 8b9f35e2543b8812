// Reading and checking a capture's frame stream from outside the helper.
//
// `FrameReader` cuts a byte stream, fed in pieces of any size, into frames
// (20-byte header, then nframes x channels float32 samples) and reports the
// first break of the header layout; after a broken header it cannot find the
// next frame and reads no further. `StreamCheck` adds what the format
// promises across frames: every frame of a run has the same length, and
// each track's frames follow one another exactly one frame's duration apart
// (a jump beyond the silence-fill ceiling is the writer's timeline shift and
// is allowed). It also gathers each track's summary. The inspector, the
// process-level tests and the fault simulator all judge a stream with it.
//
// Threading: plain objects, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-helper/output/frame_sink.h"

namespace inspect {

// The latest position a frame may carry: a day after the run's start. A
// frame beyond it is a fault, not a reason to write a day of silence.
inline constexpr std::uint64_t kLongestRunNs = 24ull * 3600 * 1000000000;

struct FrameHeader {
  Track track = Track::mic;
  bool silenceFill = false;
  std::uint64_t ptsNs = 0;
  std::uint32_t nframes = 0;
};

// One way a stream breaks the format, at the byte offset of the frame.
struct FormatFault {
  enum class Kind {
    badMagic,            // the first four bytes are not "OAF1"
    unknownTrack,        // a track code other than 0 and 1
    badFlags,            // a flags bit other than bit 0
    badReserved,         // the two reserved bytes are not zero
    frameLengthChanged,  // nframes differs from the run's first frame
    truncated,           // the stream ends inside a frame
    timelineGap,         // a frame later than one frame after the previous one
    timelineOverlap,     // a frame earlier than one frame after the previous one
    positionOutOfRange,  // a pts beyond `kLongestRunNs`: no recording reaches it
  };
  Kind kind = Kind::badMagic;
  std::uint64_t offset = 0;
  std::optional<Track> track;
  std::int64_t deltaNs = 0;  // timeline faults: how far off the expected position

  std::string describe() const;
};

class FrameReader {
 public:
  // A frame's header, its samples (interleaved) and its byte offset. The
  // samples are valid for the call only.
  using OnFrame =
      std::function<void(const FrameHeader&, std::span<const float>, std::uint64_t offset)>;
  using OnFault = std::function<void(const FormatFault&)>;

  FrameReader(OnFrame onFrame, OnFault onFault);

  // Reads as many whole frames as the bytes so far hold.
  void feed(std::span<const unsigned char> bytes);
  // The stream has ended: leftover bytes are a truncated frame.
  void finish();

  bool failed() const { return failed_; }
  std::uint64_t bytesRead() const { return offset_ + buffer_.size(); }

 private:
  // Parses the header at `h` (stream offset `offset`); false after reporting
  // a fault.
  bool parseHeader(const unsigned char* h, std::uint64_t offset, FrameHeader& header);
  void fault(FormatFault::Kind kind, std::uint64_t offset, std::optional<Track> track = {});

  OnFrame onFrame_;
  OnFault onFault_;
  std::vector<unsigned char> buffer_;  // bytes of the frame being read
  std::vector<float> samples_;
  std::uint64_t offset_ = 0;  // stream offset of buffer_[0]
  bool failed_ = false;
};

struct TrackSummary {
  std::int64_t frames = 0;
  std::int64_t sampleFrames = 0;  // per channel
  std::int64_t silenceFrames = 0;
  std::int64_t gaps = 0;
  std::int64_t gapNs = 0;
  std::int64_t shifts = 0;  // jumps beyond the silence-fill ceiling
  std::int64_t overlaps = 0;
  std::int64_t overlapNs = 0;
  float peak = 0;
  double sumSquares = 0;
  std::int64_t samples = 0;  // all channels
  std::optional<std::uint64_t> firstPtsNs;
  std::uint64_t lastPtsNs = 0;

  double rms() const;
  double durationSeconds(double rate) const;
};

// What a check found: the faults in stream order and each track's summary.
struct StreamReport {
  double rate = 0;
  std::vector<FormatFault> faults;
  std::map<Track, TrackSummary> tracks;
  std::optional<std::uint32_t> frameSamples;  // of the first frame

  bool keepsFormat() const { return faults.empty(); }
  // Nanoseconds of one frame at the run's rate (0 before the first frame).
  std::int64_t frameStepNs() const;
};

class StreamCheck {
 public:
  // `rate` is the run's sample rate (frames carry no rate): it fixes the
  // duration of one frame. `onFrame` sees every well-formed frame.
  explicit StreamCheck(double rate, FrameReader::OnFrame onFrame = {});
  StreamCheck(const StreamCheck&) = delete;
  StreamCheck& operator=(const StreamCheck&) = delete;

  void feed(std::span<const unsigned char> bytes) { reader_.feed(bytes); }
  void finish() { reader_.finish(); }

  const StreamReport& report() const { return report_; }

 private:
  void frame(const FrameHeader& header, std::span<const float> samples, std::uint64_t offset);
  void checkTimeline(TrackSummary& summary, const FrameHeader& header, std::uint64_t offset);

  StreamReport report_;
  FrameReader::OnFrame onFrame_;
  FrameReader reader_;
};

// Checks a whole stream held in memory.
StreamReport checkStream(std::span<const unsigned char> bytes, double rate);

}  // namespace inspect
