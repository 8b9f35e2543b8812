#include "audio-helper/platform/linux/pulse/clock_servo.h"

#include <algorithm>
#include <cmath>

namespace platform::linux_os::pulse {

namespace {

constexpr double kPointSpacingSeconds = 0.05;

}  // namespace

ClockServo::ClockServo(Settings settings)
    : settings_(settings),
      nominalNsPerFrame_(1e9 / settings.nominalRate),
      nsPerFrame_(nominalNsPerFrame_) {}

void ClockServo::anchor(std::uint64_t frame, std::uint64_t rawNs) {
  anchored_ = true;
  anchorFrame_ = frame;
  anchorNs_ = double(rawNs);
  points_.clear();
}

void ClockServo::remember(std::uint64_t frame, std::uint64_t rawNs) {
  const double spacing = kPointSpacingSeconds * settings_.nominalRate;
  if (points_.empty() || double(frame - points_.back().frame) >= spacing)
    points_.push_back(Point{frame, rawNs});
  const double window = double(settings_.window.count()) / nominalNsPerFrame_;
  while (points_.size() > 2 && double(frame - points_.front().frame) > window) points_.pop_front();
}

// The least-squares slope of raw time over frames, relative to the first
// point for precision.
void ClockServo::estimateSlope() {
  const double minSpan = double(settings_.minSpan.count()) / nominalNsPerFrame_;
  if (points_.size() < 3 || double(points_.back().frame - points_.front().frame) < minSpan) return;
  const Point origin = points_.front();
  double sf = 0, st = 0, sff = 0, sft = 0;
  for (const Point& p : points_) {
    const double f = double(p.frame - origin.frame);
    const double t = double(std::int64_t(p.rawNs - origin.rawNs));
    sf += f;
    st += t;
    sff += f * f;
    sft += f * t;
  }
  const double n = double(points_.size());
  const double denominator = n * sff - sf * sf;
  if (denominator <= 0) return;
  const double slope = (n * sft - sf * st) / denominator;
  const double low = nominalNsPerFrame_ * (1 - settings_.maxRateError);
  const double high = nominalNsPerFrame_ * (1 + settings_.maxRateError);
  nsPerFrame_ = std::clamp(slope, low, high);
}

ClockServo::Stamp ClockServo::place(std::uint64_t frame, std::uint64_t rawNs) {
  Stamp stamp;
  const double predicted = anchorNs_ + double(frame - anchorFrame_) * nsPerFrame_;
  const double error = double(rawNs) - predicted;
  if (!anchored_ || frame < anchorFrame_ ||
      std::abs(error) > double(settings_.reanchorAbove.count())) {
    stamp.reanchored = anchored_;
    if (anchored_) ++reanchors_;
    anchor(frame, rawNs);
  } else {
    // Slew toward the raw time: a share of the error, bounded per second.
    const double seconds = double(frame - anchorFrame_) / settings_.nominalRate;
    const double share = std::min(1.0, seconds * 1e9 / double(settings_.slewTime.count()));
    const double bound = seconds * double(settings_.maxSlew.count());
    anchorNs_ = predicted + std::clamp(error * share, -bound, bound);
    anchorFrame_ = frame;
  }
  remember(frame, rawNs);
  estimateSlope();
  stamp.hostNs = std::uint64_t(std::llround(anchorNs_));
  stamp.rateScalar = nominalNsPerFrame_ / nsPerFrame_;
  return stamp;
}

}  // namespace platform::linux_os::pulse
