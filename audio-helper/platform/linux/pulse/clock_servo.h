// Host times for a stream's buffers, smoothed. The raw times a stream gives
// (its chunks' read times less their length, see `latestStartNs`; or the
// server's, the read time less the stream's latency) jitter by
// milliseconds, and the server's stray by tens of milliseconds for a while
// after each timing update when the source renders in large blocks; the
// stream's real rate differs from its nominal one (a graph that runs a few
// per cent slow against CLOCK_MONOTONIC); and the pipeline treats a gap of
// 2 ms between consecutive buffers as a discontinuity. A raw time errs
// mostly or only late (a piece is read after its audio exists), so the
// servo follows the lower envelope of the raw times, as clock filters do
// with delay noise, not their mean:
//   - the raw times of the present segment are kept as the earliest one per
//     `bucket` over the last `window`;
//   - the rate is the slope between the earliest of the older half of those
//     minima and the earliest of the newer half, once they span `minSpan` (a
//     slope more than `maxRateError` from nominal is a latency still
//     settling, not a rate, and is ignored);
//   - each buffer is placed on a line, anchor + frames / rate, slewed slowly
//     toward the earliest raw time of the last `envelope` (at most `maxSlew`
//     of correction per second of audio), so consecutive stamps stay
//     contiguous;
//   - the line restarts at the raw time only on a real discontinuity (a
//     hole, an overrun, a restart): when the raw times have all lain more
//     than `reanchorAbove` early for `confirmEarly`, or all more than that
//     late for `confirmLate` (a late step that ends sooner, such as one the
//     next timing update takes back, never restarts it). The stamp says so.
//
// Threading: a value owned by one stream's queue; no locking. `place`
// binds it to the queue (or thread) of its first call and checks every
// later one runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "audio-helper/platform/dispatch/queue_check.h"

namespace platform::linux_os::pulse {

class ClockServo {
 public:
  struct Settings {
    double nominalRate = 48000;
    std::chrono::nanoseconds reanchorAbove = std::chrono::milliseconds(20);
    std::chrono::nanoseconds confirmEarly = std::chrono::milliseconds(300);
    std::chrono::nanoseconds confirmLate = std::chrono::seconds(2);
    std::chrono::nanoseconds slewTime = std::chrono::seconds(1);
    std::chrono::nanoseconds maxSlew = std::chrono::milliseconds(4);  // per second of audio
    std::chrono::nanoseconds bucket = std::chrono::milliseconds(250);
    std::chrono::nanoseconds envelope = std::chrono::seconds(2);
    std::chrono::nanoseconds window = std::chrono::seconds(5);
    std::chrono::nanoseconds minSpan = std::chrono::seconds(2);
    double maxRateError = 0.1;  // estimates further from nominal are ignored
  };

  struct Stamp {
    std::uint64_t hostNs = 0;
    double rateScalar = 1;    // the estimated rate over the nominal one
    bool reanchored = false;  // the line restarted here
  };

  explicit ClockServo(Settings settings);

  // The host time of frame `frame` of the stream (frames counted from its
  // start), whose raw time the server gave as `rawNs`.
  Stamp place(std::uint64_t frame, std::uint64_t rawNs);

  std::uint64_t reanchors() const { return reanchors_; }

 private:
  struct Point {
    std::uint64_t frame;
    std::uint64_t rawNs;
  };
  void anchor(std::uint64_t frame, std::uint64_t rawNs);
  // Whether the raw time `error` from the line, at `frame`, confirms a
  // discontinuity.
  bool discontinuous(std::uint64_t frame, double error);
  void remember(std::uint64_t frame, std::uint64_t rawNs);
  void estimateSlope();
  // The earliest raw time of the last `envelope` less the line there.
  double envelopeError() const;
  double line(std::uint64_t frame) const;
  // A point's raw time less the nominal line through frame 0.
  double offset(const Point& p) const;
  double frames(std::chrono::nanoseconds span) const;

  Settings settings_;
  double nominalNsPerFrame_;
  double nsPerFrame_;
  bool anchored_ = false;
  std::uint64_t segmentStart_ = 0;  // the frame the line last restarted at
  std::uint64_t anchorFrame_ = 0;
  double anchorNs_ = 0;
  std::uint64_t reanchors_ = 0;
  // Where the raw times began to lie beyond the threshold, early (-1) or
  // late (+1), if they still do.
  std::optional<std::uint64_t> awaySince_;
  int awaySide_ = 0;
  // The earliest raw time of each bucket of the present segment.
  std::deque<Point> minima_;
  dispatch::SequenceChecker sequence_;
};

}  // namespace platform::linux_os::pulse
