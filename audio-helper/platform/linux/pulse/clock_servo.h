// Host times for a stream's buffers, smoothed. The server's raw times (the
// clock at the read minus the stream's latency) jitter by milliseconds, and
// the stream's real rate differs from its nominal one (a graph that runs a
// few per cent slow against CLOCK_MONOTONIC), while the pipeline treats a
// gap of 2 ms between consecutive buffers as a discontinuity. The servo
// places each buffer on a line, anchor + frames / rate:
//   - the rate is estimated from the raw times of the present segment (a
//     least-squares slope over the last `window`, once it spans `minSpan`);
//   - the line is slewed toward the raw times slowly (at most `maxSlew` of
//     correction per second of audio), so consecutive stamps stay contiguous;
//   - when a raw time strays from the line by more than `reanchorAbove` (a
//     hole, an overrun, a restart), the line restarts at the raw time and the
//     segment with it; the stamp says so.
//
// Threading: a value owned by one stream's queue; no locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace platform::linux_os::pulse {

class ClockServo {
 public:
  struct Settings {
    double nominalRate = 48000;
    std::chrono::nanoseconds reanchorAbove = std::chrono::milliseconds(20);
    std::chrono::nanoseconds slewTime = std::chrono::seconds(1);
    std::chrono::nanoseconds maxSlew = std::chrono::milliseconds(2);  // per second of audio
    std::chrono::nanoseconds window = std::chrono::seconds(10);
    std::chrono::nanoseconds minSpan = std::chrono::milliseconds(500);
    double maxRateError = 0.1;  // the estimate stays within ±10 % of nominal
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
  void anchor(std::uint64_t frame, std::uint64_t rawNs);
  void remember(std::uint64_t frame, std::uint64_t rawNs);
  void estimateSlope();

  Settings settings_;
  double nominalNsPerFrame_;
  double nsPerFrame_;
  bool anchored_ = false;
  std::uint64_t anchorFrame_ = 0;
  double anchorNs_ = 0;
  std::uint64_t reanchors_ = 0;
  // The raw times of the present segment, one every few tens of ms.
  struct Point {
    std::uint64_t frame;
    std::uint64_t rawNs;
  };
  std::deque<Point> points_;
};

}  // namespace platform::linux_os::pulse
