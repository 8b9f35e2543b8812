#include "audio-helper/platform/linux/pulse/clock_servo.h"

#include <algorithm>
#include <cmath>

namespace platform::linux_os::pulse {

ClockServo::ClockServo(Settings settings)
    : settings_(settings),
      nominalNsPerFrame_(1e9 / settings.nominalRate),
      nsPerFrame_(nominalNsPerFrame_) {}

double ClockServo::frames(std::chrono::nanoseconds span) const {
  return double(span.count()) / nominalNsPerFrame_;
}

double ClockServo::offset(const Point& p) const {
  return double(p.rawNs) - double(p.frame) * nominalNsPerFrame_;
}

double ClockServo::line(std::uint64_t frame) const {
  return anchorNs_ + (double(frame) - double(anchorFrame_)) * nsPerFrame_;
}

void ClockServo::anchor(std::uint64_t frame, std::uint64_t rawNs) {
  anchored_ = true;
  segmentStart_ = frame;
  anchorFrame_ = frame;
  anchorNs_ = double(rawNs);
  awaySince_.reset();
  minima_.clear();
}

bool ClockServo::discontinuous(std::uint64_t frame, double error) {
  const double threshold = double(settings_.reanchorAbove.count());
  const int side = error > threshold ? 1 : error < -threshold ? -1 : 0;
  if (side == 0 || side != awaySide_) awaySince_.reset();
  awaySide_ = side;
  if (side != 0 && !awaySince_) awaySince_ = frame;
  const auto confirm = side > 0 ? settings_.confirmLate : settings_.confirmEarly;
  return awaySince_ && double(frame - *awaySince_) >= frames(confirm);
}

void ClockServo::remember(std::uint64_t frame, std::uint64_t rawNs) {
  // Buckets are counted from the segment's start; compared by raw time less
  // the nominal line, so that a bucket's earliest point is its lowest.
  const auto bucketFrames = std::uint64_t(std::max(1.0, frames(settings_.bucket)));
  const auto bucketOf = [&](std::uint64_t f) { return (f - segmentStart_) / bucketFrames; };
  const Point point{frame, rawNs};
  if (minima_.empty() || bucketOf(minima_.back().frame) != bucketOf(frame))
    minima_.push_back(point);
  else if (offset(point) < offset(minima_.back()))
    minima_.back() = point;
  while (minima_.size() > 2 && double(frame - minima_.front().frame) > frames(settings_.window))
    minima_.pop_front();
}

// The slope between the earliest raw time of the older half of the minima
// and that of the newer half: two points of the lower envelope far apart,
// which late raw times cannot move.
void ClockServo::estimateSlope() {
  const double span = double(minima_.back().frame - minima_.front().frame);
  if (minima_.size() < 3 || span < frames(settings_.minSpan)) return;
  const double middle = double(minima_.front().frame) + span / 2;
  const Point* older = nullptr;
  const Point* newer = nullptr;
  for (const Point& p : minima_) {
    const Point*& side = double(p.frame) < middle ? older : newer;
    if (!side || offset(p) < offset(*side)) side = &p;
  }
  const double apart = older && newer ? double(newer->frame - older->frame) : 0;
  if (apart < frames(settings_.minSpan) / 2) return;
  const double slope = double(std::int64_t(newer->rawNs - older->rawNs)) / apart;
  // A slope far from nominal is a latency still settling, not a rate.
  if (std::abs(slope / nominalNsPerFrame_ - 1) <= settings_.maxRateError) nsPerFrame_ = slope;
}

double ClockServo::envelopeError() const {
  const std::uint64_t last = minima_.back().frame;
  double lowest = double(minima_.back().rawNs) - line(last);
  for (const Point& p : minima_)
    if (double(last - p.frame) <= frames(settings_.envelope))
      lowest = std::min(lowest, double(p.rawNs) - line(p.frame));
  return lowest;
}

ClockServo::Stamp ClockServo::place(std::uint64_t frame, std::uint64_t rawNs) {
  ASSERT_ON_SEQUENCE(sequence_);
  Stamp stamp;
  const bool restart =
      !anchored_ || frame < anchorFrame_ || discontinuous(frame, double(rawNs) - line(frame));
  if (restart) {
    stamp.reanchored = anchored_;
    if (anchored_) ++reanchors_;
    anchor(frame, rawNs);
    remember(frame, rawNs);
  } else {
    remember(frame, rawNs);
    estimateSlope();
    // Slew toward the envelope: a share of its distance, bounded per second.
    const double predicted = line(frame);
    const double seconds = double(frame - anchorFrame_) / settings_.nominalRate;
    const double share = std::min(1.0, seconds * 1e9 / double(settings_.slewTime.count()));
    const double bound = seconds * double(settings_.maxSlew.count());
    anchorNs_ = predicted + std::clamp(envelopeError() * share, -bound, bound);
    anchorFrame_ = frame;
  }
  stamp.hostNs = std::uint64_t(std::llround(anchorNs_));
  stamp.rateScalar = nominalNsPerFrame_ / nsPerFrame_;
  return stamp;
}

}  // namespace platform::linux_os::pulse
