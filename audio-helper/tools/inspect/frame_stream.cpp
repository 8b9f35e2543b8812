/*
 * Splits a frame byte stream into headers and samples and checks it against the format.
 * `FrameReader::feed` buffers incoming bytes and hands each complete frame to its callback; the
 * first bad header sets `failed_`, which ends all reading. `StreamCheck` routes the reader's
 * frames into `frame` and its faults into `report_`, adding the cross-frame checks and per-track
 * sums. `checkStream` runs feed and then finish over bytes held in memory.
 */
#include "audio-helper/tools/inspect/frame_stream.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "audio-helper/audio/pipeline/track_writer.h"

namespace inspect {

namespace {

// Walks from the last byte down, so the bytes {0x34, 0x12} give 0x1234.
std::uint64_t littleEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

const char* kindText(FormatFault::Kind kind) {
  switch (kind) {
    case FormatFault::Kind::badMagic:
      return "bad magic";
    case FormatFault::Kind::unknownTrack:
      return "unknown track code";
    case FormatFault::Kind::badFlags:
      return "unknown flag bits";
    case FormatFault::Kind::badReserved:
      return "reserved bytes not zero";
    case FormatFault::Kind::frameLengthChanged:
      return "frame length differs from the first frame";
    case FormatFault::Kind::truncated:
      return "stream ends inside a frame";
    case FormatFault::Kind::timelineGap:
      return "gap in the timeline";
    case FormatFault::Kind::timelineOverlap:
      return "overlap in the timeline";
    case FormatFault::Kind::positionOutOfRange:
      return "position beyond a day from the start";
  }
  return "?";
}

}  // namespace

std::string FormatFault::describe() const {
  // The track appears in brackets only when it is known, and the delta only for the two timeline
  // kinds.
  std::string text = std::string(kindText(kind)) + " at byte " + std::to_string(offset);
  if (track) text += " (" + std::string(track::name(*track)) + ")";
  if (kind == Kind::timelineGap || kind == Kind::timelineOverlap) {
    text += ": " + std::to_string(deltaNs) + " ns off";
  }
  return text;
}

FrameReader::FrameReader(OnFrame onFrame, OnFault onFault)
    : onFrame_(std::move(onFrame)), onFault_(std::move(onFault)) {}

void FrameReader::fault(FormatFault::Kind kind, std::uint64_t offset, std::optional<Track> track) {
  // The reader never resynchronises: from now on `feed` returns at once and `finish` adds nothing.
  failed_ = true;
  if (onFault_) onFault_(FormatFault{kind, offset, track, 0});
}

bool FrameReader::parseHeader(const unsigned char* h, std::uint64_t offset, FrameHeader& header) {
  const auto track = track::fromRaw(h[4]);
  bool ok = false;
  // Layout: bytes 0-3 magic, 4 track, 5 flags (bit 0 is silence fill), 6-7 reserved, 8-15 pts and
  // 16-19 nframes, both little-endian. Only the first failing check is reported.
  if (std::memcmp(h, "OAF1", 4) != 0) {
    fault(FormatFault::Kind::badMagic, offset);
  } else if (!track) {
    fault(FormatFault::Kind::unknownTrack, offset);
  } else if ((h[5] & ~1u) != 0) {
    fault(FormatFault::Kind::badFlags, offset, track);
  } else if (h[6] != 0 || h[7] != 0) {
    fault(FormatFault::Kind::badReserved, offset, track);
  } else {
    header = FrameHeader{*track, h[5] == 1, littleEndian(h + 8, 8),
                         static_cast<std::uint32_t>(littleEndian(h + 16, 4))};
    ok = true;
  }
  return ok;
}

void FrameReader::feed(std::span<const unsigned char> bytes) {
  if (failed_) return;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  // Consumed bytes are erased once after the loop rather than after each frame.
  std::size_t used = 0;  // bytes of whole frames read from the front of buffer_
  FrameHeader header;
  while (buffer_.size() - used >= kFrameHeaderBytes &&
         parseHeader(buffer_.data() + used, offset_ + used, header)) {
    const std::size_t count =
        static_cast<std::size_t>(header.nframes) * track::channels(header.track);
    const std::size_t length = kFrameHeaderBytes + count * sizeof(float);
    // An incomplete body leaves its header in the buffer, to be parsed again on the next feed.
    if (buffer_.size() - used < length) break;
    samples_.resize(count);
    if (count > 0) {
      // The samples are copied out so the callback gets aligned floats; `samples_` is reused,
      // which is why they are valid for the call only.
      std::memcpy(samples_.data(), buffer_.data() + used + kFrameHeaderBytes, count * 4);
    }
    if (onFrame_) onFrame_(header, samples_, offset_ + used);
    used += length;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
  offset_ += used;
}

void FrameReader::finish() {
  // After a failure, the leftover bytes are the bad frame that was already reported.
  if (!failed_ && !buffer_.empty()) fault(FormatFault::Kind::truncated, offset_);
}

double TrackSummary::rms() const {
  return samples > 0 ? std::sqrt(sumSquares / static_cast<double>(samples)) : 0.0;
}

double TrackSummary::durationSeconds(double rate) const {
  return rate > 0 ? static_cast<double>(sampleFrames) / rate : 0.0;
}

std::int64_t StreamReport::frameStepNs() const {
  // The track writer's own step: integer nanoseconds of one frame.
  return frameSamples && rate >= 1 ? static_cast<std::int64_t>(*frameSamples) * 1'000'000'000 /
                                         static_cast<std::int64_t>(rate)
                                   : 0;
}

StreamCheck::StreamCheck(double rate, FrameReader::OnFrame onFrame)
    : onFrame_(std::move(onFrame)),
      reader_([this](const FrameHeader& h, std::span<const float> s,
                     std::uint64_t offset) { frame(h, s, offset); },
              [this](const FormatFault& f) { report_.faults.push_back(f); }) {
  report_.rate = rate;
}

void StreamCheck::checkTimeline(TrackSummary& summary, const FrameHeader& header,
                                std::uint64_t offset) {
  if (!summary.firstPtsNs) {
    summary.firstPtsNs = header.ptsNs;
    return;
  }
  // Casting the unsigned difference to signed makes an earlier frame negative. With 10 ms frames,
  // a frame at 115 ms after one at 100 ms is 5 ms late: within the silence-fill ceiling that is a
  // gap fault, and beyond it a counted shift with no fault.
  const std::int64_t delta =
      static_cast<std::int64_t>(header.ptsNs - summary.lastPtsNs) - report_.frameStepNs();
  if (delta > TrackWriter::maxSilenceFillNs) {
    ++summary.shifts;
    ++summary.gaps;
    summary.gapNs += delta;
  } else if (delta > 0) {
    ++summary.gaps;
    summary.gapNs += delta;
    report_.faults.push_back({FormatFault::Kind::timelineGap, offset, header.track, delta});
  } else if (delta < 0) {
    ++summary.overlaps;
    // Adds the magnitude of the negative delta.
    summary.overlapNs -= delta;
    report_.faults.push_back({FormatFault::Kind::timelineOverlap, offset, header.track, delta});
  }
}

void StreamCheck::frame(const FrameHeader& header, std::span<const float> samples,
                        std::uint64_t offset) {
  // Such a frame is dropped whole: it is not counted, not forwarded and not used as its track's
  // previous position.
  if (header.ptsNs > kLongestRunNs) {
    report_.faults.push_back({FormatFault::Kind::positionOutOfRange, offset, header.track, 0});
    return;
  }
  // The first well-formed frame fixes the length; a frame of another length is still counted and
  // forwarded.
  if (!report_.frameSamples) report_.frameSamples = header.nframes;
  if (header.nframes != *report_.frameSamples) {
    report_.faults.push_back({FormatFault::Kind::frameLengthChanged, offset, header.track, 0});
  }
  TrackSummary& summary = report_.tracks[header.track];
  checkTimeline(summary, header, offset);
  summary.lastPtsNs = header.ptsNs;
  ++summary.frames;
  summary.sampleFrames += header.nframes;
  if (header.silenceFill) ++summary.silenceFrames;
  for (float s : samples) {
    summary.peak = std::max(summary.peak, std::fabs(s));
    summary.sumSquares += static_cast<double>(s) * s;
  }
  summary.samples += static_cast<std::int64_t>(samples.size());
  if (onFrame_) onFrame_(header, samples, offset);
}

StreamReport checkStream(std::span<const unsigned char> bytes, double rate) {
  StreamCheck check(rate);
  check.feed(bytes);
  check.finish();
  return check.report();
}

}  // namespace inspect
