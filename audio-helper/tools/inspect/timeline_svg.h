// An SVG picture of one capture: a lane per track with its level over time
// (RMS per tenth of a second), the stretches of inserted silence shaded, and
// every event marked with a line and its name at its time.
//
// Threading: plain objects, one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "audio-helper/tools/inspect/event_log.h"
#include "audio-helper/tools/inspect/frame_stream.h"

namespace inspect {

class TimelineRecorder {
 public:
  static constexpr double kBucketSeconds = 0.1;

  struct Lane {
    std::vector<double> sumSquares;  // per bucket
    std::vector<std::int64_t> counts;
    std::vector<std::pair<double, double>> silence;  // [from, to) seconds, merged
  };

  explicit TimelineRecorder(double rate) : rate_(rate) {}

  void frame(const FrameHeader& header, std::span<const float> samples);

  const std::map<Track, Lane>& lanes() const { return lanes_; }
  double endSeconds() const { return endSeconds_; }

 private:
  double rate_;
  std::map<Track, Lane> lanes_;
  double endSeconds_ = 0;
};

void writeTimelineSvg(std::ostream& out, const TimelineRecorder& timeline,
                      const std::vector<TimedEvent>& events);

}  // namespace inspect
